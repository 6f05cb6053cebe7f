-- Data changes at the edges, compared as datachanges.sql is (its header
-- says how): SET lists that read the columns they change, sources and
-- subqueries over the table a statement changes, set operations, DISTINCT
-- and set functions as INSERT sources, NULLs through IN and
-- NOT IN, values that convert, overflow or divide by zero. The tables are
-- this script's own; r4 is emptied after each difference a peer has by
-- its own rules, so that the tables agree again.

CREATE TABLE s4 (id INT PRIMARY KEY, a INT, b INT, n NUMERIC(6,2), t VARCHAR(10))
CREATE TABLE k4 (x INT, y VARCHAR(10))
CREATE TABLE r4 (id INT, n NUMERIC(6,2), i INT)
INSERT INTO s4 VALUES (1, 10, 20, 1.50, 'one'), (2, 30, NULL, NULL, 'two'), (3, NULL, 5, 2.25, NULL), (4, 7, 7, 0, '')
INSERT INTO k4 VALUES (1, 'a'), (1, 'a'), (2, NULL), (NULL, 'b')
-- Every SET value reads the row as it was.
UPDATE s4 SET a = b, b = a
UPDATE s4 SET a = a + 1, b = a * 2 WHERE id < 3
UPDATE s4 SET n = COALESCE(b, n), t = COALESCE(t, 'none')
-- A source over the changed table reads it as it was before the statement.
INSERT INTO k4 SELECT x + 10, y FROM k4
INSERT INTO k4 SELECT DISTINCT x, y FROM k4 WHERE x < 10
INSERT INTO k4 SELECT id, t FROM s4 UNION SELECT x, y FROM k4 WHERE x > 10
INSERT INTO k4 SELECT id, t FROM s4 EXCEPT SELECT x, y FROM k4
INSERT INTO k4 (y, x) SELECT t, a FROM s4 WHERE a IS NOT NULL
-- Beside a set function without GROUP BY a constant is refused here (294)
-- by the system's own rule, so the constant goes through MIN.
INSERT INTO k4 SELECT COUNT(*), MIN(CAST('cnt' AS VARCHAR(10))) FROM k4 WHERE x > 10
INSERT INTO k4 SELECT COUNT(*), MIN(CAST('window' AS VARCHAR(10))) FROM (SELECT id FROM s4 LIMIT 2) AS v
INSERT INTO k4 SELECT v.a, 'none' FROM (SELECT a FROM s4 LIMIT 0) AS v
UPDATE k4 SET x = (SELECT MAX(k.x) FROM k4 k) WHERE x IS NULL
DELETE FROM k4 WHERE x = (SELECT MIN(k.x) FROM k4 k)
DELETE FROM k4 WHERE x > (SELECT AVG(k.x) FROM k4 k WHERE k.y = k4.y)
-- NULLs in IN lists and NOT IN subqueries choose no row.
UPDATE s4 SET t = 'in' WHERE a IN (1, 8, CAST(NULL AS INT))
UPDATE s4 SET t = 'not' WHERE a NOT IN (1, CAST(NULL AS INT))
DELETE FROM k4 WHERE x NOT IN (SELECT a FROM s4)
DELETE FROM k4 WHERE x NOT IN (SELECT a FROM s4 WHERE a IS NOT NULL) AND x > 20
-- Empty strings stay values; CASE and string functions in SET.
UPDATE s4 SET t = '' WHERE t = 'none'
UPDATE s4 SET t = CASE WHEN t = '' THEN 'empty' WHEN t IS NULL THEN NULL ELSE t || '!' END
-- Values that convert on the way in, overflow or divide by zero, in r4:
-- overflow and division by zero refuse the whole statement.
INSERT INTO r4 VALUES (1, 1.50, 10), (2, 2.25, 7), (3, NULL, NULL), (4, 0, 0)
UPDATE r4 SET i = i * 1000000000
known sqlite: SQLite has no 32-bit integer: it stores the product
UPDATE r4 SET i = i + 2147483647
known sqlite: SQLite has no 32-bit integer: it stores the sum
UPDATE r4 SET n = n * 10000
known sqlite: SQLite keeps no declared precision
DELETE FROM r4
INSERT INTO r4 VALUES (1, 1.50, 10), (2, 2.25, 7), (3, NULL, NULL), (4, 0, 0)
UPDATE r4 SET n = i / 3 WHERE id = 1
UPDATE r4 SET i = i * 2, n = n + i WHERE id > 1
UPDATE r4 SET i = 100 / i
known sqlite: SQLite gives NULL for a division by zero
UPDATE r4 SET n = n / (i - i) WHERE id = 1
known sqlite: SQLite gives NULL for a division by zero
DELETE FROM r4
INSERT INTO r4 VALUES (1, 1.50, 10), (2, 2.25, 7)
UPDATE r4 SET n = n * 1.5 + 0.004
known sqlite: SQLite keeps no declared scale
UPDATE r4 SET i = CAST(n * 2 AS INT)
known postgres: CAST to an integer type cuts the fraction; PostgreSQL rounds it
known sqlite: SQLite keeps no declared scale
DELETE FROM r4
INSERT INTO r4 (id, n) SELECT id + 10, n FROM s4 WHERE n IS NOT NULL
UPDATE r4 SET i = (SELECT COUNT(*) FROM s4 WHERE s4.n < r4.n)
-- Changes that choose no row.
UPDATE s4 SET a = 0 WHERE 1 = 0
DELETE FROM k4 WHERE x IN (SELECT a FROM s4 WHERE 1 = 0)
DELETE FROM k4
INSERT INTO k4 SELECT x, y FROM k4
