-- Data changes whose WHERE clauses and values hold subqueries and joins,
-- compared as datachanges.sql is (its header says how). The tables are
-- this script's own. Set functions in subqueries other than a lone COUNT(*)
-- are datachanges-set-functions.sql's.

CREATE TABLE d2 (id INT PRIMARY KEY, name VARCHAR(20), budget INT)
CREATE TABLE e2 (id INT PRIMARY KEY, dept INT REFERENCES d2, salary INT, bonus INT)
CREATE TABLE l2 (n INT, note VARCHAR(20))
INSERT INTO d2 VALUES (10, 'Sales', 100), (20, 'Labs', 200), (30, 'Ops', NULL), (40, 'Empty', 5)
INSERT INTO e2 VALUES (1, 10, 1500, 0), (2, 20, 900, 0), (3, 10, 1200, NULL), (4, NULL, 2000, 1), (5, 30, 700, 2)
INSERT INTO l2 VALUES (1, 'a'), (1, 'b'), (3, 'c'), (9, NULL)
INSERT INTO l2 SELECT e.id, d.name FROM e2 e, d2 d WHERE e.dept = d.id AND e.salary > 1000
-- A bare NULL in a select list has no type here (106), as in standard SQL;
-- both peers accept it, so the script gives the NULL its type.
INSERT INTO l2 SELECT id, CAST(NULL AS VARCHAR(20)) FROM e2 WHERE id IN (2, 4)
UPDATE e2 SET salary = salary + 1 WHERE id IN (SELECT e.id FROM e2 e, d2 d WHERE e.dept = d.id AND d.name = 'Labs')
UPDATE e2 SET bonus = (SELECT COUNT(*) FROM l2 WHERE l2.n = e2.id) WHERE dept IS NOT NULL
UPDATE d2 SET budget = budget * 2 WHERE EXISTS (SELECT * FROM e2 WHERE e2.dept = d2.id AND e2.salary > 1200)
UPDATE d2 SET budget = 0 WHERE id NOT IN (SELECT dept FROM e2 WHERE dept IS NOT NULL)
DELETE FROM l2 WHERE n IN (SELECT id FROM e2) OR note IS NULL
DELETE FROM d2 WHERE id NOT IN (SELECT dept FROM e2 WHERE dept IS NOT NULL)
DELETE FROM d2 WHERE id IN (SELECT dept FROM e2)
-- A subquery over the table a change changes names that table by its own
-- name, and reads it as it was before the statement, however many of its
-- rows the statement changed already.
INSERT INTO l2 VALUES (4, 'd'), (6, 'd'), (5, 'e')
DELETE FROM l2 WHERE l2.n > (SELECT MIN(x.n) FROM l2 x WHERE x.note = l2.note)
UPDATE e2 SET salary = (SELECT COUNT(*) FROM e2 x WHERE x.salary < e2.salary)
known sqlite: evaluates SET subqueries row by row, over rows the statement changed already
