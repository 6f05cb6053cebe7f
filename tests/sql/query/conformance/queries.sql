-- Conformance queries: each result is compared, as a multiset of rows in
-- canonical text, with PostgreSQL 15 and SQLite 3.40 over the same data
-- (the tables T1, T2 and T3 that ConformanceTest.cpp makes: up to 200 rows,
-- NULLs among them). One query per line. A line "known <peer|both>: why"
-- after a query marks a difference that is expected, with its reason; such
-- a query is still run, and its difference reported but not failed.

-- Filters: comparisons, BETWEEN, IN lists, LIKE, IS NULL, AND/OR/NOT over NULLs.
SELECT a, b FROM t1 WHERE a < 20
SELECT a, b FROM t1 WHERE b >= 50 AND a <> 7
SELECT a FROM t1 WHERE b BETWEEN 10 AND 30
SELECT a FROM t1 WHERE b NOT BETWEEN 10 AND 90
SELECT a, c FROM t1 WHERE c IN ('alpha', 'gamma', 'zeta')
SELECT a FROM t1 WHERE b NOT IN (1, 2, 3, 4, 5)
SELECT a, c FROM t1 WHERE c LIKE 'b%'
SELECT a, c FROM t1 WHERE c LIKE '_e%a'
SELECT a, c FROM t1 WHERE c NOT LIKE '%a%'
SELECT a FROM t1 WHERE b IS NULL
SELECT a, c FROM t1 WHERE c IS NOT NULL AND b IS NULL
SELECT a FROM t1 WHERE b > 50 OR c = 'delta'
SELECT a FROM t1 WHERE NOT (b > 50)
SELECT a FROM t1 WHERE NOT (b > 50 OR c = 'delta')
SELECT a FROM t1 WHERE (b > 50 AND c IS NULL) OR NOT (a < 190)
SELECT a, n FROM t1 WHERE n > 50.25
SELECT a, n FROM t1 WHERE n BETWEEN 10 AND 20.5 OR n IS NULL

-- Expressions in select lists.
SELECT a, b + 1, b * 2 - a FROM t1 WHERE a < 40
SELECT a, n * 2, -b FROM t1 WHERE a > 150
SELECT a, c || '-' || c FROM t1 WHERE a BETWEEN 20 AND 30
SELECT a, CASE WHEN b > 50 THEN 'high' WHEN b IS NULL THEN 'none' ELSE 'low' END FROM t1 WHERE a < 60
SELECT a, COALESCE(b, -1), NULLIF(b, 10) FROM t1 WHERE a < 50

-- Comma joins of two and three tables.
SELECT t1.a, t2.d FROM t1, t2 WHERE t1.a = t2.a
SELECT t1.a, t2.d FROM t1, t2 WHERE t1.a = t2.a AND t1.b > 40
SELECT t1.a, t2.e, t3.f FROM t1, t2, t3 WHERE t1.a = t2.a AND t2.d = t3.d
SELECT x.a, y.a FROM t1 x, t1 y WHERE x.b = y.a AND x.a < 30
SELECT t2.a, t3.f FROM t2, t3 WHERE t2.d = t3.d AND t3.f < t2.a

-- ON, USING and NATURAL joins.
SELECT t1.a, t2.d FROM t1 JOIN t2 ON t1.a = t2.a
SELECT t1.a, t2.d, t3.f FROM t1 JOIN t2 ON t1.a = t2.a JOIN t3 ON t2.d = t3.d
SELECT a, d FROM t1 JOIN t2 USING (a) WHERE d > 20
SELECT a, d, f FROM t2 JOIN t3 USING (d)
SELECT a, b, d FROM t1 NATURAL JOIN t2

-- LEFT, RIGHT and FULL joins.
SELECT t1.a, t2.d FROM t1 LEFT JOIN t2 ON t1.a = t2.a
SELECT t1.a, t2.d FROM t1 LEFT JOIN t2 ON t1.a = t2.a AND t2.d > 20
SELECT t1.a, t2.d FROM t1 LEFT JOIN t2 ON t1.a = t2.a WHERE t2.d IS NULL
SELECT t2.a, t3.f FROM t2 RIGHT JOIN t3 ON t2.d = t3.d
SELECT t2.a, t3.d, t3.f FROM t2 FULL JOIN t3 ON t2.d = t3.d
SELECT t3.d, t2.a FROM t3 FULL JOIN t2 ON t2.d = t3.d
SELECT a, d FROM t1 LEFT JOIN t2 USING (a) WHERE a > 150
SELECT t1.a, t2.d, t3.f FROM t1 LEFT JOIN t2 ON t1.a = t2.a LEFT JOIN t3 ON t2.d = t3.d

-- VALUES.
VALUES (1, 'one'), (2, 'two'), (3, CAST(NULL AS VARCHAR(5)))
SELECT t1.a, v.y FROM t1, (VALUES (1, 'p'), (2, 'q'), (5, 'r')) AS v (x, y) WHERE t1.a = v.x
known sqlite: SQLite takes no column names after a derived table's alias
SELECT a FROM t1 WHERE a IN (VALUES (3), (6), (9), (12))

-- A lone COUNT(*) beside other tables.
SELECT t3.d, c.n FROM t3, (SELECT COUNT(*) AS n FROM t2 WHERE d > 30) AS c WHERE t3.f < 10

-- Views: a query over a derived table reads what the view would.
SELECT v.a, v.twice FROM (SELECT a, b * 2 AS twice FROM t1 WHERE b > 70) AS v
SELECT v.a, t2.d FROM (SELECT a FROM t1 WHERE c LIKE 'a%') AS v, t2 WHERE v.a = t2.a

-- Grouping, every set function, HAVING, the row of an empty aggregate.
SELECT b, COUNT(*) FROM t1 GROUP BY b
SELECT c, COUNT(*), COUNT(b), SUM(b), MIN(b), MAX(b) FROM t1 GROUP BY c
SELECT c, SUM(n), MIN(n), MAX(n) FROM t1 GROUP BY c
SELECT COUNT(*), COUNT(b), COUNT(DISTINCT b), SUM(b), MIN(c), MAX(c) FROM t1
SELECT c, COUNT(DISTINCT b), SUM(DISTINCT b) FROM t1 GROUP BY c
SELECT c, COUNT(*) FROM t1 GROUP BY c HAVING COUNT(*) > 19
SELECT t2.e, COUNT(*), SUM(t1.b), MAX(t1.c) FROM t1 JOIN t2 ON t1.a = t2.a GROUP BY t2.e
SELECT d, COUNT(f), MAX(f), MIN(f) FROM t3 GROUP BY d
SELECT COUNT(*), COUNT(b), SUM(b), MAX(c) FROM t1 WHERE a > 1000
SELECT b, COUNT(*) FROM t1 WHERE a > 1000 GROUP BY b
SELECT e, AVG(d) FROM t2 GROUP BY e
known both: AVG keeps the type of its SUM (scale 0 over INT), rounded half up; the peers keep the fraction
SELECT t1.c, COUNT(t2.a), COUNT(*) FROM t1 LEFT JOIN t2 ON t1.a = t2.a GROUP BY t1.c
SELECT t3.d, COUNT(*), SUM(t2.a) FROM t2 RIGHT JOIN t3 ON t2.d = t3.d GROUP BY t3.d

-- DISTINCT.
SELECT DISTINCT c FROM t1
SELECT DISTINCT b, c FROM t1 WHERE a < 100
SELECT DISTINCT t2.d FROM t1, t2 WHERE t1.a = t2.a

-- UNION, EXCEPT and INTERSECT with and without ALL.
SELECT a FROM t1 UNION SELECT a FROM t2
SELECT a FROM t1 UNION ALL SELECT a FROM t2
SELECT b FROM t1 EXCEPT SELECT d FROM t2
SELECT b FROM t1 EXCEPT ALL SELECT d FROM t2
known sqlite: SQLite has no EXCEPT ALL
SELECT b FROM t1 INTERSECT SELECT d FROM t2
SELECT b FROM t1 INTERSECT ALL SELECT d FROM t2
known sqlite: SQLite has no INTERSECT ALL
SELECT d FROM t3 UNION SELECT d FROM t2 EXCEPT SELECT b FROM t1
SELECT c, b FROM t1 WHERE a < 50 UNION SELECT e, d FROM t2 WHERE a < 50

-- ORDER BY (compared as multisets here; the random queries check the order).
SELECT a, b FROM t1 WHERE a < 60 ORDER BY b DESC, a
SELECT c, COUNT(*) FROM t1 GROUP BY c ORDER BY 2 DESC, 1
