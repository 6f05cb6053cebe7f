-- Data changes whose values and conditions are subqueries over set
-- functions, compared as datachanges.sql is (its header says how). The
-- tables are this script's own.

CREATE TABLE d3 (id INT PRIMARY KEY, budget INT)
CREATE TABLE e3 (id INT PRIMARY KEY, dept INT REFERENCES d3, salary INT)
INSERT INTO d3 VALUES (10, 100), (20, 200), (30, NULL)
INSERT INTO e3 VALUES (1, 10, 1500), (2, 20, 900), (3, 10, 1200), (4, NULL, 2000), (5, 30, 700)
UPDATE e3 SET dept = (SELECT MIN(id) FROM d3 WHERE budget > 150) WHERE dept IS NULL
UPDATE d3 SET budget = (SELECT SUM(salary) FROM e3 WHERE e3.dept = d3.id)
UPDATE e3 SET salary = salary + 1 WHERE salary = (SELECT MAX(salary) FROM e3) - 500
UPDATE e3 SET salary = salary - 1 WHERE salary BETWEEN (SELECT MIN(salary) FROM e3) * 2 - 1 AND 1500
DELETE FROM e3 WHERE salary < (SELECT AVG(salary) FROM e3)
UPDATE d3 SET budget = (SELECT MAX(salary) FROM e3 WHERE e3.dept = d3.id) WHERE budget IS NOT NULL
DELETE FROM e3 WHERE dept IN (SELECT dept FROM e3 GROUP BY dept HAVING COUNT(*) > 1)
