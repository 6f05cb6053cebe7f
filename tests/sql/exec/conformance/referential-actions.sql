-- Referential actions compared with PostgreSQL 15 and SQLite 3.40, as
-- datachanges.sql: one statement per line, each committed when it
-- succeeds; after each the peers must agree on failure, rows changed and
-- every table's content.

CREATE TABLE p (id INT PRIMARY KEY, code INT UNIQUE, name VARCHAR(10))
CREATE TABLE c (id INT PRIMARY KEY, p INT REFERENCES p ON DELETE CASCADE ON UPDATE CASCADE, code INT REFERENCES p (code) ON DELETE SET NULL ON UPDATE SET NULL)
CREATE TABLE g (id INT PRIMARY KEY, c INT DEFAULT 100 REFERENCES c ON DELETE SET DEFAULT ON UPDATE CASCADE)
CREATE TABLE h (id INT, g INT REFERENCES g)
CREATE TABLE k (c INT REFERENCES c)
CREATE TABLE s (id INT PRIMARY KEY, up INT REFERENCES s ON DELETE CASCADE ON UPDATE CASCADE)

INSERT INTO p VALUES (1, 10, 'one'), (2, 20, 'two'), (3, NULL, 'three'), (4, 40, 'four')
INSERT INTO c VALUES (100, 4, 40), (101, 1, 10), (102, 1, 20), (103, 2, NULL), (104, NULL, 10), (105, 3, NULL)
INSERT INTO g VALUES (1000, 101), (1001, 101), (1002, 102), (1003, 103), (1004, NULL)
INSERT INTO h VALUES (1, 1003), (2, NULL)
INSERT INTO k VALUES (105)
INSERT INTO s VALUES (1, NULL), (2, 1), (3, 2), (4, 3), (5, 1), (6, NULL), (7, 6)

-- CASCADE through two generations, SET NULL beside it, SET DEFAULT below.
DELETE FROM p WHERE id = 1
-- g 1003 below c 103 takes its default; h keeps referring to it.
DELETE FROM p WHERE id = 2
-- k refers to c 105 below p 3: NO ACTION refuses the whole statement.
DELETE FROM p WHERE id = 3
DELETE FROM k
DELETE FROM p WHERE id = 3
-- Keys that change: CASCADE to children and grandchildren, SET NULL.
UPDATE p SET id = id + 10, code = code + 1
UPDATE p SET code = 50 WHERE code IS NULL
UPDATE c SET id = id + 1000 WHERE id = 100
UPDATE c SET id = 7 WHERE id = 104
-- A key that keeps its value acts on nothing.
UPDATE p SET code = code
-- Self reference: a subtree goes, another moves.
DELETE FROM s WHERE id = 2
UPDATE s SET id = 60 WHERE id = 6
DELETE FROM s WHERE up IS NULL
-- A key that SET NULL changes goes through its referencing keys' update
-- rules, not their delete rules: x keeps its row with a NULL.
CREATE TABLE u (id INT PRIMARY KEY)
CREATE TABLE v (w INT UNIQUE REFERENCES u ON DELETE SET NULL)
CREATE TABLE x (v INT REFERENCES v (w) ON DELETE CASCADE ON UPDATE SET NULL)
INSERT INTO u VALUES (1), (2)
INSERT INTO v VALUES (1), (2)
INSERT INTO x VALUES (1), (2)
DELETE FROM u WHERE id = 1
DELETE FROM v WHERE w = 2
