-- Edge queries, compared as queries.sql is (its header says how; the
-- tables are those of ConformanceTest.cpp, with T0 empty). A query SQLite
-- cannot prepare (ANY, ALL, SUBSTRING ... FROM, POSITION, TRIM, CHAR_LENGTH,
-- EXCEPT ALL, INTERSECT ALL) is compared with PostgreSQL only. A bare NULL
-- is a value only in an INSERT's rows here, so lists give NULL its type.

-- NULLs in IN lists, in subqueries of IN and NOT IN, and quantified
-- comparisons over empty and NULL-holding subqueries.
SELECT a FROM t1 WHERE b IN (1, CAST(NULL AS INT), 38)
SELECT a FROM t1 WHERE b NOT IN (1, CAST(NULL AS INT))
SELECT a FROM t1 WHERE b NOT IN (1, 2, 38)
SELECT a FROM t1 WHERE NOT (b IN (1, 38, CAST(NULL AS INT)))
SELECT a FROM t1 WHERE NOT (b NOT IN (1, 38, CAST(NULL AS INT)))
SELECT a FROM t1 WHERE c IN ('alpha', 'gamma')
SELECT a FROM t1 WHERE n IN (1, 30.9, 46.29, 83.19)
SELECT a FROM t1 WHERE b NOT IN (SELECT d FROM t2)
SELECT a FROM t1 WHERE b NOT IN (SELECT d FROM t2 WHERE d IS NOT NULL)
SELECT a FROM t1 WHERE b NOT IN (SELECT d FROM t2 WHERE a > 1000)
SELECT a FROM t1 WHERE b IN (SELECT d FROM t2 WHERE a > 1000)
SELECT a, b FROM t1 WHERE b = ANY (SELECT d FROM t2 WHERE a > 1000)
SELECT a, b FROM t1 WHERE b <> ALL (SELECT d FROM t2 WHERE a > 1000)
SELECT a, b FROM t1 WHERE b > ALL (SELECT d FROM t2)
SELECT a, b FROM t1 WHERE b < ANY (SELECT d FROM t2)
SELECT a, b FROM t1 WHERE b >= ALL (SELECT d FROM t2 WHERE d IS NOT NULL)
SELECT a FROM t1 WHERE n > ALL (SELECT n FROM t1 WHERE c = 'alpha' AND n IS NOT NULL)
SELECT a FROM t1 WHERE b = (SELECT d FROM t2 WHERE a > 1000)
SELECT a FROM t1 WHERE b <> (SELECT MAX(d) FROM t2 WHERE a > 1000) OR a < 3
SELECT a FROM t1 WHERE a IN (SELECT d FROM t2 UNION SELECT f FROM t3)
SELECT a FROM t1 WHERE a IN (SELECT d FROM t2 INTERSECT SELECT f FROM t3)
SELECT a FROM t1 WHERE a NOT IN (SELECT d FROM t2 WHERE d IS NOT NULL EXCEPT SELECT f FROM t3)

-- EXISTS and nested, correlated subqueries.
SELECT a FROM t1 WHERE NOT EXISTS (SELECT * FROM t2 WHERE t2.a = t1.a)
SELECT a FROM t1 WHERE EXISTS (SELECT d FROM t2 WHERE t2.a = t1.a AND t2.d > t1.b)
SELECT a, (SELECT COUNT(*) FROM t2 WHERE t2.a = t1.a) FROM t1 WHERE a < 40
SELECT a, (SELECT SUM(d) FROM t2 WHERE t2.a = t1.a) FROM t1 WHERE a < 40
SELECT a, (SELECT d FROM t2 WHERE t2.a = t1.a) FROM t1 WHERE a < 30
SELECT a, (SELECT e FROM t2 WHERE t2.a = t1.a AND t2.d = t1.b) FROM t1 WHERE a < 200
SELECT a, (SELECT MAX(f) FROM t3 WHERE t3.d = (SELECT MIN(d) FROM t2 WHERE t2.a = t1.a)) FROM t1 WHERE a < 60
SELECT a FROM t1 WHERE b = (SELECT MAX(d) FROM t2 WHERE t2.a IN (SELECT d FROM t3 WHERE t3.f > t1.a))
SELECT a FROM t1 WHERE EXISTS (SELECT * FROM t2 WHERE t2.a = t1.a AND EXISTS (SELECT * FROM t3 WHERE t3.d = t2.d AND t3.f > t1.b))
SELECT a FROM t1 WHERE a IN (SELECT a FROM t2 WHERE t2.d = t1.b)
SELECT a, (SELECT d FROM t3 WHERE t3.d = t1.a AND t3.f > 20 UNION SELECT a FROM t2 WHERE a = 999) FROM t1 WHERE a < 40
SELECT a FROM t1 WHERE b = (SELECT MAX(d) FROM t2 WHERE t2.a = t1.a UNION SELECT f FROM t3 WHERE f = 999)
SELECT a, (SELECT MAX(f) FROM t3 WHERE t3.d = t1.a EXCEPT SELECT d FROM t2 WHERE d > 30) FROM t1 WHERE a < 30
SELECT x.a FROM t2 x WHERE x.d = (SELECT MAX(y.d) FROM t2 y WHERE y.e = x.e)
SELECT x.a FROM t2 x WHERE NOT EXISTS (SELECT * FROM t2 y WHERE y.e = x.e AND y.d > x.d)
SELECT x.a, x.n FROM t1 x WHERE x.n = (SELECT MAX(y.n) FROM t1 y WHERE y.c = x.c)
SELECT x.e, COUNT(*) FROM t2 x WHERE x.d > (SELECT AVG(d) FROM t2) GROUP BY x.e
known both: AVG keeps the type of its SUM (scale 0 over INT), rounded half up; the peers keep the fraction

-- CASE, COALESCE and NULLIF, over mixed types.
SELECT a, CASE b WHEN 1 THEN 'one' WHEN 38 THEN 'x' ELSE 'other' END FROM t1 WHERE a < 30
SELECT a, CASE WHEN b > 50 THEN 'high' END FROM t1 WHERE a < 30
SELECT a, CASE WHEN b IS NULL THEN a ELSE b END FROM t1 WHERE a < 30
SELECT a, CASE WHEN b > 50 THEN 'hi' ELSE 'low' END || '.' FROM t1 WHERE a < 20
SELECT a, CASE WHEN b > 50 THEN 'hi' ELSE c END FROM t1 WHERE a < 20
SELECT a, CASE WHEN b > 50 THEN b ELSE n END FROM t1 WHERE a < 20
SELECT a, CASE WHEN b > 50 THEN n * 2 WHEN b > 20 THEN b ELSE 1.5 END FROM t1 WHERE a < 20
SELECT a, COALESCE(c, 'none'), NULLIF(c, 'alpha') FROM t1 WHERE a < 40
SELECT a, COALESCE(c, 'x') || '.', COALESCE('x', c) || '.' FROM t1 WHERE a < 20
SELECT a, COALESCE(CAST(NULL AS INT), b, a) FROM t1 WHERE a < 40
SELECT a, COALESCE(n, b), COALESCE(b, n) FROM t1 WHERE a < 40
SELECT a, NULLIF(a, b) FROM t1 WHERE a < 40
SELECT a, b + NULLIF(a, a), c || NULLIF(c, c) FROM t1 WHERE a < 5

-- Arithmetic: integer division and remainder, mixed types, the scale of
-- NUMERIC results, overflow and division by zero.
SELECT a, b / 7, b - a * 3, -b / 7 FROM t1 WHERE a < 40
SELECT a, (a - 50) / 7, (a - 50) / -7 FROM t1 WHERE a < 100
SELECT a, b % 7, -b % 7, b % -7 FROM t1 WHERE a < 30
SELECT a, SUM(b) % 2 FROM t1 WHERE a < 20 GROUP BY a
known both: SUM and COUNT(*) are DECIMAL(38,0) here and % takes integer types only (error 42)
SELECT a, -(-b), -n FROM t1 WHERE a < 20
SELECT 10 / 3, -10 / 3, 10 / -3 FROM t3 WHERE d = 2
SELECT a, n + b, n * 2.5, n - a FROM t1 WHERE a < 40
SELECT a, n + 0.005, n - 0.5 FROM t1 WHERE a < 20
SELECT n + 0.25, 0.25 - n, b + 0.5 FROM t1 WHERE a < 40 ORDER BY 1, 2
SELECT DISTINCT n - 1.5 FROM t1
SELECT v.s FROM (SELECT n + 0.005 AS s FROM t1 WHERE a < 20) AS v
SELECT a, b * 0.5, b * 1.25 FROM t1 WHERE a < 20
SELECT a, n * n FROM t1 WHERE a < 40
SELECT 1.25 + 1, 0.1 + 0.2, 3 * 0.333, 99999999.99 + 0.01 FROM t3 WHERE d = 2
SELECT CAST(7 AS NUMERIC(4,1)) / 2 FROM t3 WHERE d = 2
known sqlite: SQLite's CAST makes 7 an integer, and divides integers
SELECT a, n / 2, n / 4 FROM t1 WHERE a < 40
known both: a quotient keeps the larger scale of its operands (cut, not rounded); the peers keep more digits
SELECT 7.5 / 2, 1.0 / 3, 10 / 4.0 FROM t3 WHERE d = 2
known both: an exact literal is typed by its value (7.5 has scale 1, 1.0 and 4.0 are integers), and a quotient keeps the larger scale
SELECT a, CAST(n AS INT), CAST(b AS NUMERIC(8,2)) FROM t1 WHERE a < 40
known postgres: CAST to an integer type cuts the fraction; PostgreSQL rounds it
SELECT a, CAST(n AS NUMERIC(8,1)) FROM t1 WHERE a < 40
known sqlite: SQLite keeps no declared scale
SELECT a FROM t1 WHERE n = 30.90 OR b = 67.0
SELECT a FROM t1 WHERE b + 0.5 > 50 AND a < 50
SELECT a FROM t1 WHERE b * 1.0 = 38
SELECT a FROM t1 WHERE n * 100 = 3090
SELECT a, n FROM t1 WHERE n > b
SELECT a, n FROM t1 WHERE n = a
SELECT a, a * 10000000 FROM t1 WHERE a < 5
SELECT a, a * 1000000000 FROM t1 WHERE a > 195
known postgres: INT * INT is a LONGINT here; PostgreSQL keeps INT and refuses the overflow
SELECT 2147483647 + 1 FROM t3 WHERE d = 2
known postgres: the sum of two INT literals is typed wide enough here; PostgreSQL refuses it as out of range
SELECT a, b / (a - a) FROM t1 WHERE a < 5
known sqlite: SQLite gives NULL for a division by zero
SELECT a, n / (a - a) FROM t1 WHERE a < 5
known sqlite: SQLite gives NULL for a division by zero

-- String functions: SUBSTRING, POSITION, TRIM, lengths, CAST to a shorter
-- text, and the empty string as a value.
SELECT a, c, CHAR_LENGTH(c), OCTET_LENGTH(c) FROM t1 WHERE a < 30
SELECT a, SUBSTRING(c FROM 2), SUBSTRING(c FROM 2 FOR 2) FROM t1 WHERE a < 30
SELECT a, SUBSTRING(c FROM 9), SUBSTRING(c FROM 3 FOR 0) FROM t1 WHERE a < 30
SELECT a, SUBSTRING(c FROM 0 FOR 2) FROM t1 WHERE a < 30
known postgres: a start of 0 counts from the first character here; the standard and PostgreSQL count the length from position 0
SELECT a, SUBSTRING(c FROM -1 FOR 3) FROM t1 WHERE a < 30
known postgres: a negative start with a length is out of range here (positions compare as unsigned numbers)
SELECT a FROM t1 WHERE SUBSTRING(c FROM 9) = '' AND a < 40
SELECT a, CHAR_LENGTH(SUBSTRING(c FROM 9)) FROM t1 WHERE a < 20
SELECT a, POSITION('a' IN c), POSITION('ta' IN c), POSITION('' IN c) FROM t1 WHERE a < 30
SELECT a, TRIM(BOTH 'a' FROM c), TRIM(LEADING 'e' FROM c), TRIM(TRAILING 'a' FROM c) FROM t1 WHERE a < 30
SELECT a, TRIM(' ' || c || ' '), TRIM(BOTH 'a' FROM 'aaa') || '.' FROM t1 WHERE a < 30
SELECT a, CAST(a AS VARCHAR(5)) || c FROM t1 WHERE a < 40
SELECT a, CAST(c AS VARCHAR(3)) FROM t1 WHERE a < 40
known both: CAST to a shorter text keeps the text whole with completion 312 (the peers cut it, SQLite not even that)

-- LIKE: wildcards, the empty pattern, escapes; comparisons of texts.
SELECT a, c FROM t1 WHERE c LIKE '%ta'
SELECT a, c FROM t1 WHERE c LIKE '%'
SELECT a, c FROM t1 WHERE c LIKE '_____'
SELECT a, c FROM t1 WHERE c LIKE '%p%h%'
SELECT a FROM t1 WHERE c LIKE '' OR c NOT LIKE '%'
SELECT a, c FROM t1 WHERE c || '_x' LIKE '%\_x' ESCAPE '\'
SELECT a, c FROM t1 WHERE c || '%' LIKE 'a%\%' ESCAPE '\'
SELECT a, c FROM t1 WHERE c LIKE 'a%!%' ESCAPE '!'
SELECT a, c FROM t1 WHERE c NOT LIKE '%e%' OR c IS NULL
SELECT a, c FROM t1 WHERE c = 'alpha ' OR c = 'beta'
SELECT a, c FROM t1 WHERE c < 'beta' OR c >= 'theta'
SELECT a, b FROM t1 WHERE b BETWEEN 30 AND 10
SELECT a FROM t1 WHERE b NOT BETWEEN 10 AND 90 OR b IS NULL

-- Set functions over empty tables and groups, HAVING without GROUP BY.
SELECT COUNT(*), SUM(b), MIN(c), MAX(n), COUNT(DISTINCT c) FROM t1 WHERE a > 1000
SELECT COUNT(DISTINCT b), COALESCE(COUNT(DISTINCT b), -1), CASE WHEN COUNT(*) > 1 THEN 1 ELSE -1 END FROM t1 WHERE a > 1000
SELECT COUNT(b) + 1, COALESCE(SUM(DISTINCT b), -1), COUNT(*) * 2 FROM t1 WHERE a > 1000
SELECT COUNT(*) FROM t1 WHERE a > 1000 HAVING COUNT(*) > 0
SELECT COUNT(*) FROM t1 HAVING COUNT(*) > 100
SELECT c, MAX(b) FROM t1 WHERE b IS NULL GROUP BY c
SELECT c, MAX(n) - MIN(n), SUM(n) + COUNT(*) FROM t1 GROUP BY c
SELECT c, b, COUNT(*) FROM t1 GROUP BY c, b HAVING MAX(b) > 10
SELECT c, COUNT(*) FROM t1 GROUP BY c HAVING MAX(c) > 'e'
SELECT c, SUM(b) FROM t1 GROUP BY c HAVING SUM(b) > 500
known both: HAVING names select-list columns: b is not one (SUM(b) is)
SELECT COUNT(DISTINCT c), COUNT(c), COUNT(DISTINCT n) FROM t1
SELECT COUNT(*), COUNT(a), SUM(a), MAX(c), MIN(n) FROM t0
SELECT c, COUNT(*) FROM t0 GROUP BY c
SELECT COUNT(*) FROM t1, t0
SELECT SUM(x.a) FROM t1 x, t0 y WHERE x.a = y.a
SELECT a, (SELECT MAX(a) FROM t0) FROM t1 WHERE a < 5

-- DISTINCT over NULLs, numbers and truth values.
SELECT DISTINCT b FROM t1 WHERE a < 50
SELECT DISTINCT n FROM t1 WHERE a < 50
SELECT DISTINCT t1.c, t2.e FROM t1 LEFT JOIN t2 ON t1.a = t2.a
SELECT DISTINCT t2.e, t3.f FROM t2 JOIN t3 ON t2.d = t3.d WHERE t3.f > 50
SELECT COUNT(*) FROM (SELECT DISTINCT b > 50 AS k FROM t1) AS v

-- UNION, INTERSECT and EXCEPT with duplicates, NULLs, mixed types, empty
-- operands, and in derived tables.
SELECT b FROM t1 WHERE a < 30 UNION SELECT d FROM t2 WHERE a < 30
SELECT b FROM t1 WHERE a < 30 UNION ALL SELECT d FROM t2 WHERE a < 30
SELECT b FROM t1 WHERE a < 60 INTERSECT SELECT b FROM t1 WHERE a > 30
SELECT b FROM t1 WHERE a < 60 EXCEPT SELECT b FROM t1 WHERE a > 30
SELECT c FROM t1 EXCEPT SELECT e FROM t2
SELECT c FROM t1 INTERSECT SELECT e FROM t2
SELECT c FROM t1 WHERE a < 100 EXCEPT ALL SELECT c FROM t1 WHERE a > 120
SELECT c FROM t1 WHERE a < 100 INTERSECT ALL SELECT c FROM t1 WHERE a > 120
SELECT n FROM t1 WHERE a < 100 INTERSECT SELECT n FROM t1 WHERE a > 50
SELECT n FROM t1 WHERE a < 50 UNION SELECT b FROM t1 WHERE a < 50
SELECT b FROM t1 WHERE a < 50 UNION SELECT n FROM t1 WHERE a < 50
SELECT b FROM t1 UNION SELECT d FROM t2 UNION SELECT f FROM t3
SELECT b, c FROM t1 EXCEPT SELECT d, e FROM t2
SELECT b FROM t1 WHERE a > 1000 UNION SELECT d FROM t2 WHERE a > 1000
SELECT a FROM t1 WHERE a < 5 EXCEPT SELECT a FROM t0
SELECT a FROM t0 UNION SELECT a FROM t0
SELECT COUNT(*) FROM (SELECT b FROM t1 UNION SELECT d FROM t2) AS v
SELECT COUNT(*) FROM (SELECT b FROM t1 UNION ALL SELECT d FROM t2) AS v
SELECT v.b, COUNT(*) FROM (SELECT b FROM t1 UNION ALL SELECT d FROM t2) AS v GROUP BY v.b
known both: a column of a set operation whose operands name it differently (b, d) has no name here; the peers take the first

-- Self-joins; outer joins with conditions in ON and in WHERE, over empty
-- tables and derived tables.
SELECT x.a, y.a FROM t1 x JOIN t1 y ON x.b = y.b AND x.a < y.a WHERE x.a < 50
SELECT x.a, y.a FROM t1 x LEFT JOIN t1 y ON x.b = y.a AND y.c = 'alpha' WHERE x.a < 50
SELECT x.a, y.a FROM t1 x LEFT JOIN t1 y ON x.b = y.a WHERE y.c = 'alpha' AND x.a < 80
SELECT x.a, y.a FROM t1 x LEFT JOIN t1 y ON x.b = y.a WHERE y.c = 'alpha' OR y.c IS NULL
SELECT x.d, y.d FROM t3 x, t3 y WHERE x.f = y.f AND x.d < y.d
SELECT t2.a, t3.d, t3.f FROM t2 FULL JOIN t3 ON t2.d = t3.d AND t3.f > 50
SELECT t2.a, t3.d, t3.f FROM t2 FULL JOIN t3 ON t2.d = t3.d WHERE t3.f > 50 OR t2.a IS NULL
SELECT t2.a, t3.d, t3.f FROM t2 RIGHT JOIN t3 ON t2.d = t3.d AND t2.a > 100
SELECT t2.a, t3.d, t3.f FROM t2 LEFT JOIN t3 ON t2.d = t3.d AND t2.a > 100
SELECT t2.a, t3.d FROM t2 LEFT JOIN t3 ON t3.f > 90
SELECT t2.a, t3.d FROM t2 LEFT JOIN t3 ON 1 = 0 WHERE t2.a < 20
SELECT t1.a, t2.a, t3.d FROM t1 LEFT JOIN t2 ON t1.a = t2.a RIGHT JOIN t3 ON t2.d = t3.d
SELECT t1.a, t2.a, t3.d FROM t1 FULL JOIN t2 ON t1.a = t2.a FULL JOIN t3 ON t2.d = t3.d
SELECT t1.a, COUNT(t2.d) FROM t1 LEFT JOIN t2 ON t1.a = t2.a AND t2.d > 10 GROUP BY t1.a
SELECT t3.d, SUM(t2.d), MAX(t2.e) FROM t3 LEFT JOIN t2 ON t2.d = t3.d GROUP BY t3.d
SELECT COUNT(*), COUNT(t2.a), SUM(t2.d) FROM t1 LEFT JOIN t2 ON t1.a = t2.a
SELECT t1.c, COUNT(*), COUNT(t2.a) FROM t1 LEFT JOIN t2 ON t1.a = t2.a AND t2.e = 'beta' GROUP BY t1.c
SELECT t1.c, MIN(t2.e), MAX(t2.d) FROM t1 FULL JOIN t2 ON t1.a = t2.a GROUP BY t1.c
SELECT t1.a, t0.c FROM t1 LEFT JOIN t0 ON t1.a = t0.a WHERE t1.a < 5
SELECT t1.a, t0.c FROM t0 RIGHT JOIN t1 ON t1.a = t0.a WHERE t1.a < 5
SELECT t0.a, COUNT(*) FROM t0 FULL JOIN t3 ON t0.a = t3.d GROUP BY t0.a
SELECT t1.a FROM t1 WHERE t1.b NOT IN (SELECT a FROM t0) AND t1.a < 5
SELECT t1.a FROM t1 WHERE NOT EXISTS (SELECT * FROM t0) AND t1.a < 5
SELECT a, b FROM t1 WHERE b > ALL (SELECT a FROM t0) AND a < 5
SELECT a, b FROM t1 WHERE b = ANY (SELECT a FROM t0) OR a < 3
-- IN lists and ORed equalities whose values are columns of the other table.
SELECT t1.a, t3.d FROM t1, t3 WHERE t1.b IN (t3.f, 5)
SELECT t1.a, t3.d FROM t1, t3 WHERE t1.b NOT IN (t3.f, t3.d + 1) AND t3.d < 4 AND t1.a < 10
SELECT t1.a, t3.d FROM t1, t3 WHERE t1.b = t3.f + 1 OR t1.b = 5
SELECT t1.a, t3.d FROM t1 JOIN t3 ON t1.a IN (t3.d, t3.f - 1)

-- Derived tables: grouped, nested, joined, with a row window.
SELECT v.c, v.s FROM (SELECT c, SUM(b) AS s FROM t1 GROUP BY c) AS v WHERE v.s > 1000
SELECT v.c, v.k FROM (SELECT c, COUNT(*) AS k FROM t1 WHERE a > 1000 GROUP BY c) AS v
SELECT v.c, v.k FROM (SELECT w.c, w.k FROM (SELECT c, COUNT(*) AS k FROM t1 GROUP BY c) AS w WHERE w.k > 18) AS v
SELECT t1.a, v.k FROM t1 JOIN (SELECT a, COUNT(*) AS k FROM t2 GROUP BY a) AS v ON t1.a = v.a WHERE v.k > 1
SELECT t1.a, v.k FROM t1 LEFT JOIN (SELECT a, COUNT(*) AS k FROM t2 GROUP BY a) AS v ON t1.a = v.a WHERE t1.a < 20
SELECT COUNT(*) FROM (SELECT DISTINCT b FROM t1) AS v
SELECT v.m FROM (SELECT MAX(b) AS m FROM t1 WHERE a > 1000) AS v
SELECT COUNT(*) FROM (SELECT a FROM t1 LIMIT 5) AS v
SELECT COUNT(*) FROM (SELECT a FROM t1 WHERE b > 0 LIMIT 5) AS v
SELECT a FROM t1 WHERE a IN (SELECT a FROM t1 WHERE a < 20 LIMIT 5)
SELECT a, b FROM t1 WHERE (b, a) IN (SELECT d, a FROM t2)
