-- Data changes compared with PostgreSQL 15 and SQLite 3.40: one statement
-- per line, each run on its own and committed when it succeeds (a failed
-- one changes nothing). After each statement the three must agree on
-- whether it failed, on the rows it changed, and on the whole content of
-- every table the script made (as a multiset of rows in canonical text).
-- A line "known <postgres|sqlite|both>: why" after a statement marks an
-- expected difference with its reason; it is reported, not failed.

CREATE TABLE dept (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, budget NUMERIC(10,2))
CREATE TABLE emp (id INT PRIMARY KEY, name VARCHAR(20), dept INT REFERENCES dept, salary INT CHECK (salary > 0), bonus INT DEFAULT 5, code VARCHAR(6) UNIQUE)
CREATE TABLE log (n INT, note VARCHAR(30))

-- INSERT: VALUES of several rows, NULLs, defaults, a query as source.
INSERT INTO dept VALUES (10, 'Sales', 1000.50), (20, 'Labs', NULL), (30, 'Ops', 250)
INSERT INTO dept (id, name) VALUES (40, 'Empty')
INSERT INTO emp (id, name, dept, salary, code) VALUES (1, 'Ada', 10, 1500, 'A1'), (2, 'Bob', 20, 900, NULL), (3, 'Cy', 10, 1200, 'C3')
INSERT INTO emp VALUES (4, 'Di', NULL, 2000, 7, NULL), (5, 'Ed', 30, NULL, NULL, 'E5')
INSERT INTO emp (id, name, salary) VALUES (6, 'Flo', 800)
INSERT INTO log SELECT id, name FROM emp WHERE salary > 1000
INSERT INTO log (n) SELECT COUNT(*) FROM emp
INSERT INTO log SELECT n + 100, note FROM log WHERE note IS NOT NULL
INSERT INTO log SELECT e.id, d.name FROM emp e, dept d WHERE e.dept = d.id AND d.budget IS NOT NULL
INSERT INTO log VALUES (0, NULL)

-- Keys, CHECK and NOT NULL refuse the whole statement.
INSERT INTO emp (id, name, salary) VALUES (7, 'Gus', 100), (7, 'Hal', 200)
INSERT INTO emp (id, name, salary) VALUES (1, 'Dup', 100)
INSERT INTO emp (id, name, salary, code) VALUES (8, 'Ivy', 100, 'A1')
INSERT INTO emp (id, name, salary, code) VALUES (8, 'Ivy', 100, NULL), (9, 'Jo', 100, NULL)
INSERT INTO emp (id, name, dept, salary) VALUES (10, 'Kim', 99, 100)
INSERT INTO emp (id, name, salary) VALUES (11, 'Lu', 0)
INSERT INTO emp (id, name, salary) VALUES (11, 'Lu', NULL)
INSERT INTO dept (id, name) VALUES (50, NULL)

-- UPDATE with expressions and NULLs.
UPDATE emp SET salary = salary + 100 WHERE dept = 10
UPDATE emp SET bonus = bonus * 2, salary = salary - bonus WHERE salary IS NOT NULL AND bonus IS NOT NULL
UPDATE emp SET dept = NULL WHERE name = 'Flo'
UPDATE emp SET salary = 1000 WHERE salary IS NULL
UPDATE log SET note = 'none' WHERE note IS NULL AND n > 0
-- An empty string set is a value, not NULL, first in the statement too.
UPDATE log SET note = '' WHERE n > 0
UPDATE emp SET salary = 1 WHERE id = 99

-- Refused changes leave every row as it was.
UPDATE emp SET salary = -salary WHERE dept = 10
UPDATE emp SET code = 'A1' WHERE id = 2
UPDATE emp SET dept = 77 WHERE id = 1
UPDATE dept SET id = 11 WHERE id = 10
UPDATE dept SET name = NULL WHERE id = 20
UPDATE emp SET id = 3 WHERE id = 1

-- Keys are tested when the statement's rows are all changed.
UPDATE emp SET id = id + 1 WHERE id = 2 OR id = 3
known postgres: a key is tested after the statement, as the standard says; PostgreSQL tests each row as it changes
known sqlite: a key is tested after the statement, as the standard says; SQLite tests each row as it changes

-- DELETE with expressions; a referenced row refuses.
DELETE FROM log WHERE n > 100 OR note = 'Cy'
DELETE FROM dept WHERE id = 10
DELETE FROM dept WHERE id = 40
DELETE FROM emp WHERE dept IS NULL
DELETE FROM log WHERE n = 12345
DELETE FROM emp
DELETE FROM dept
DELETE FROM log
INSERT INTO log VALUES (1, 'again'), (2, NULL)
