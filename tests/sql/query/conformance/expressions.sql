-- Expressions over typed values, compared as queries.sql is (its header
-- says how). TY holds one row per k: small and extreme integers of each
-- width, NUMERIC(12,3), REAL and DOUBLE PRECISION values that are exact in
-- binary, texts with blanks and the empty text, dates, times, timestamps
-- and truth values, and a row (k = 4) of NULLs. A truth value is shown
-- through CASE and a timestamp through CAST to a text, since each peer
-- writes them its own way (a time is written with its sign and
-- displacement here: TIME '+12:34:56+00:00'). Queries whose rows overflow
-- are kept to the rows that do, so that an error is one query's. The
-- queries after "@peers postgres" are not given to SQLite (it lacks their
-- construct, or turns an overflow into REAL), those after "@peers both"
-- are again.

-- Integer arithmetic of each width, within range.
SELECT k, s + 1, s - 1, s * 2, -s, s / 2, s / -2 FROM ty WHERE k IN (1, 2, 6)
SELECT k, i + 1, i - 1, i * 3, -i, i / 2, i / -2, i % 3, i % -3 FROM ty WHERE k IN (1, 2, 6)
SELECT k, l + 1, l - 1, l * 3, -l, l / 2, l / -2, l % 7, l % -7 FROM ty WHERE k IN (1, 2, 6)
SELECT k, s + i, i + l, s * l, l - s FROM ty WHERE k IN (1, 2, 6)
SELECT k, i / 7, i % 7, -i % 7, l / 1000, l % 1000 FROM ty WHERE k <> 5
SELECT k, s % 10, s / 10, s / -10 FROM ty
SELECT k, i - 1, i + 0, l - 1, l + 0 FROM ty WHERE k = 3
SELECT k, i + 1, l + 1, s + 1 FROM ty WHERE k = 5
SELECT k, l / -1 FROM ty WHERE k = 3
SELECT k, i * 1 FROM ty WHERE k = 5
SELECT k, CASE WHEN i > l THEN 'T' WHEN NOT (i > l) THEN 'F' END, CASE WHEN s = i THEN 'T' ELSE 'F' END FROM ty

-- Overflow of each width: an error, never a wrapped value; a quotient by
-- zero is an error too. SQLite makes an overflowing integer REAL and a
-- quotient by zero NULL: these are PostgreSQL's alone.
@peers postgres
SELECT k, l + 1 FROM ty WHERE k = 3
SELECT k, l - 1 FROM ty WHERE k = 5
SELECT k, l * 2 FROM ty WHERE k = 3
SELECT k, l * l FROM ty WHERE k = 2
SELECT k, -l FROM ty WHERE k = 5
SELECT k, l / -1 FROM ty WHERE k = 5
SELECT k, l % -1 FROM ty WHERE k = 5
SELECT k, i + 1 FROM ty WHERE k = 3
SELECT k, i * 2 FROM ty WHERE k = 3
known postgres: INT * INT is a LONGINT here; PostgreSQL keeps INT and refuses the overflow
SELECT k, -i FROM ty WHERE k = 5
SELECT k, i / -1 FROM ty WHERE k = 5
SELECT k, s + 1 FROM ty WHERE k = 3
known postgres: a literal is typed by its value (1 is a SMALLINT) and a sum keeps the wider operand's type, so it overflows SMALLINT here; PostgreSQL's 1 is an INT
SELECT k, -s FROM ty WHERE k = 5
SELECT k, s * s FROM ty WHERE k = 3
known postgres: a product is typed wide enough for the digits of both operands here; PostgreSQL keeps SMALLINT and refuses the overflow
SELECT k, l + i FROM ty WHERE k = 3

-- Division and remainder by zero.
SELECT k, i / 0 FROM ty WHERE k = 1
SELECT k, i % 0 FROM ty WHERE k = 1
SELECT k, l / 0 FROM ty WHERE k = 1
SELECT k, l % 0 FROM ty WHERE k = 1
SELECT k, s / 0 FROM ty WHERE k = 1
SELECT k, n / 0 FROM ty WHERE k = 1
SELECT k, i / s FROM ty WHERE k = 6
SELECT k, i / 0 FROM ty WHERE k = 4
@peers both

-- Exact numbers: sums, products, negation, scale, mixed with integers.
SELECT k, n + 1, n - 0.5, n * 2, -n, n + n FROM ty
SELECT k, n * n FROM ty
known sqlite: SQLite's NUMERIC is a REAL here, with 15 digits
SELECT k, n + i, n - l, n * s FROM ty WHERE k IN (1, 2, 6)
SELECT k, n * 1000 FROM ty
SELECT k, n + 0.0005 FROM ty
SELECT k, 0.1 + 0.2, 1.5 * 1.5, 2.25 - 3.5 FROM ty WHERE k = 1
SELECT k, 123456789012345678 * 10, 99999999999999999999999999999999999999 - 1 FROM ty WHERE k = 1
known sqlite: SQLite's NUMERIC is a REAL here, with 15 digits
SELECT k, 9223372036854775807, 9223372036854775808, 9999999999999999999, -9223372036854775808, -9223372036854775809 FROM ty WHERE k = 1
known sqlite: SQLite makes an integer past its range REAL
SELECT k, 9999999999999999999 - l, -9223372036854775808 + l, 12345678901234567890 + 1 FROM ty WHERE k IN (1, 2, 6)
known sqlite: SQLite makes an integer past its range REAL
SELECT k FROM ty WHERE l > -9223372036854775808 AND 9999999999999999999 > l
SELECT k FROM ty WHERE l = -9223372036854775808 OR l = 9223372036854775807
SELECT k, n / 2.5, n / -0.5 FROM ty WHERE k IN (1, 2, 6)
SELECT k, CASE WHEN n > i THEN 'T' WHEN NOT (n > i) THEN 'F' END, CASE WHEN n = 2.5 THEN 'T' ELSE 'F' END FROM ty

-- Approximate numbers (values exact in binary).
SELECT k, r + 1, r * 2, r - r FROM ty
SELECT k, d + 1, d * 2, d - 0.125 FROM ty
SELECT k, -r, -d FROM ty WHERE k <> 5
SELECT k, -r, -d FROM ty WHERE k = 5
known postgres: PostgreSQL writes an approximate zero negated as -0
SELECT k, r + d, r * d, d + n FROM ty WHERE k IN (1, 2, 6)
SELECT k, r + i, d + l FROM ty WHERE k IN (1, 2, 6)
SELECT k, d / 4, r / 2 FROM ty
SELECT k, CASE WHEN r < d THEN 'T' WHEN NOT (r < d) THEN 'F' END, CASE WHEN d = 1.25 THEN 'T' ELSE 'F' END FROM ty
@peers postgres
SELECT k, d / 0 FROM ty WHERE k = 1
@peers both

-- CAST between numbers: rounding, scale, range.
SELECT k, CAST(n AS NUMERIC(10,1)), CAST(n AS NUMERIC(14,4)), CAST(i AS NUMERIC(12,2)) FROM ty
known sqlite: SQLite keeps no declared scale
SELECT k, CAST(n AS DOUBLE PRECISION), CAST(i AS DOUBLE PRECISION), CAST(d AS NUMERIC(14,3)) FROM ty
SELECT k, CAST(s AS INT), CAST(i AS SMALLINT) FROM ty WHERE k IN (1, 2, 6)
@peers postgres
SELECT k, CAST(i AS SMALLINT) FROM ty WHERE k = 3
SELECT k, CAST(l AS INT) FROM ty WHERE k = 3
SELECT k, CAST(l AS INT) FROM ty WHERE k = 2
SELECT k, CAST(n AS SMALLINT) FROM ty WHERE k = 3
SELECT k, CAST(n AS NUMERIC(5,2)) FROM ty WHERE k = 3
SELECT k, CAST(d AS INT) FROM ty WHERE k = 3
SELECT k, CAST(d AS SMALLINT) FROM ty WHERE k = 3
SELECT k, CAST(r AS SMALLINT), CAST(d AS SMALLINT) FROM ty WHERE k IN (1, 2, 6)
known postgres: CAST to an integer type cuts the fraction; PostgreSQL rounds it
SELECT k, CAST(2.5 AS NUMERIC(3,0)), CAST(-2.5 AS NUMERIC(3,0)), CAST(0.125 AS NUMERIC(3,2)), CAST(-0.125 AS NUMERIC(3,2)) FROM ty WHERE k = 1
SELECT k, CAST(99.95 AS NUMERIC(3,1)) FROM ty WHERE k = 1
SELECT k, CAST(999.5 AS NUMERIC(3,0)) FROM ty WHERE k = 1
SELECT k, CAST(12345 AS NUMERIC(4,0)) FROM ty WHERE k = 1
SELECT k, CAST(32768 AS SMALLINT) FROM ty WHERE k = 1
SELECT k, CAST(-32768 AS SMALLINT), CAST(-2147483648 AS INT) FROM ty WHERE k = 1
SELECT k, CAST(2147483648 AS INT) FROM ty WHERE k = 1
SELECT k, CAST(1e3 AS INT), CAST(2.5e0 AS NUMERIC(4,1)) FROM ty WHERE k = 1
SELECT k, CAST(CAST(NULL AS INT) AS NUMERIC(4,1)) FROM ty WHERE k = 1
@peers both

-- CAST of numbers to texts and back.
SELECT k, CAST(i AS VARCHAR(20)), CAST(s AS VARCHAR(10)), CAST(l AS VARCHAR(30)) FROM ty
SELECT k, CAST(n AS VARCHAR(20)) FROM ty
SELECT k, CAST('42' AS INT), CAST(' 42 ' AS INT), CAST('-7' AS SMALLINT), CAST('+8' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('12.75' AS NUMERIC(6,2)), CAST('-0.5' AS NUMERIC(4,1)), CAST('1.5' AS DOUBLE PRECISION) FROM ty WHERE k = 1
SELECT k, CAST('9223372036854775807' AS NUMERIC(19,0)), CAST('2147483647' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('-9223372036854775808' AS DECIMAL(19,0)), CAST(-9223372036854775808 AS NUMERIC(19,0)) FROM ty WHERE k = 1
@peers postgres
SELECT k, CAST('-9223372036854775808' AS NUMERIC(19,0)) + l FROM ty WHERE k IN (1, 6)
SELECT k, CAST('2147483648' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('40000' AS SMALLINT) FROM ty WHERE k = 1
SELECT k, CAST('abc' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('1.5' AS INT) FROM ty WHERE k = 1
known postgres: a text CAST to an integer type is read as a number and its fraction cut; PostgreSQL refuses it
SELECT k, CAST('12.345' AS NUMERIC(6,2)), CAST(CAST('2.5' AS NUMERIC(3,1)) AS NUMERIC(2,0)) FROM ty WHERE k = 1
SELECT k, CAST('99999' AS NUMERIC(4,0)) FROM ty WHERE k = 1
SELECT k, CAST(c AS INT) FROM ty WHERE k = 5
@peers both

-- Texts: concatenation, NULL propagation, lengths.
SELECT k, c || '.', '[' || c || ']', c || c FROM ty
SELECT k, c || CAST(NULL AS VARCHAR(3)), CAST(NULL AS VARCHAR(3)) || 'x' FROM ty WHERE k = 1
SELECT k, CHAR_LENGTH(c), OCTET_LENGTH(c), CHARACTER_LENGTH(c) FROM ty
SELECT k, CHAR_LENGTH('ÄÖü'), OCTET_LENGTH('ÄÖü'), CHAR_LENGTH('') FROM ty WHERE k = 1
SELECT k, CHAR_LENGTH(c || '  '), OCTET_LENGTH(c || 'é') FROM ty
SELECT k, c || CAST(i AS VARCHAR(12)), CAST(s AS VARCHAR(10)) || c FROM ty

-- SUBSTRING with odd starts and lengths.
SELECT k, SUBSTRING(c FROM 1), SUBSTRING(c FROM 2 FOR 3), SUBSTRING(c FROM 5 FOR 10) FROM ty
SELECT k, SUBSTRING(c FROM 100), SUBSTRING(c FROM 3 FOR 0), SUBSTRING(c FROM 1 FOR 1) FROM ty
SELECT k, SUBSTRING(c FROM 2 FOR -1) FROM ty WHERE k = 1
SELECT k, SUBSTRING(c FROM CAST(NULL AS INT)), SUBSTRING(c FROM 1 FOR CAST(NULL AS INT)) FROM ty WHERE k = 1
SELECT k, SUBSTRING('ÄbÖdü' FROM 2 FOR 3), SUBSTRING('ÄbÖdü' FROM 4) FROM ty WHERE k = 1
SELECT k, SUBSTRING(c FROM s) FROM ty WHERE k IN (1, 6)
SELECT k, SUBSTRING(c FROM 2 FOR s) FROM ty WHERE k IN (1, 3, 6)

-- TRIM and POSITION.
SELECT k, TRIM(c), TRIM(LEADING FROM c) || '.', TRIM(TRAILING FROM c) || '.', TRIM(BOTH FROM c) || '.' FROM ty
SELECT k, TRIM(BOTH 'x' FROM c), TRIM(LEADING 'a' FROM c), TRIM(TRAILING 'c' FROM c) FROM ty
SELECT k, TRIM(BOTH ' ' FROM '   ') || '.', TRIM('' || 'x  ') || '.' FROM ty WHERE k = 1
SELECT k, TRIM(BOTH CAST(NULL AS CHAR(1)) FROM c) FROM ty WHERE k = 1
SELECT k, POSITION('l' IN c), POSITION('X' IN c), POSITION('' IN c), POSITION('zz' IN c) FROM ty
SELECT k, POSITION(c IN 'Hello world'), POSITION('ö' IN 'aäöü') FROM ty
SELECT k, POSITION(CAST(NULL AS VARCHAR(2)) IN c) FROM ty WHERE k = 1

-- Texts compared, and CHAR padding.
SELECT k, CASE WHEN c < 'a' THEN 'T' WHEN NOT (c < 'a') THEN 'F' END, CASE WHEN c = '' THEN 'T' ELSE 'F' END FROM ty
SELECT k, CAST(c AS CHAR(8)) || '.', CHAR_LENGTH(CAST(c AS CHAR(8))) FROM ty WHERE k IN (1, 3, 6)
known postgres: a CHAR(8) keeps its padding here in || and CHAR_LENGTH; PostgreSQL drops it
SELECT k, CASE WHEN CAST('ab' AS CHAR(4)) = 'ab' THEN 'T' ELSE 'F' END FROM ty WHERE k = 1
known both: texts compare under their collation, here ORDINAL NO PAD; the peers pad or ignore the CHAR length

-- Dates, times and timestamps: literals, CAST to and from texts.
@peers postgres
SELECT k, dt, CAST(ts AS VARCHAR(30)) FROM ty
SELECT k, CAST(dt AS VARCHAR(20)), CAST(tm AS VARCHAR(20)), CAST(ts AS VARCHAR(30)) FROM ty
known postgres: a time's text carries its sign here (+12:34:56)
SELECT k, CAST('2024-02-29' AS DATE), EXTRACT(SECOND FROM CAST('23:59:58' AS TIME)), CAST(CAST('2024-02-29 12:00:00' AS TIMESTAMP) AS VARCHAR(30)) FROM ty WHERE k = 1
SELECT k, CAST('2023-02-29' AS DATE) FROM ty WHERE k = 1
SELECT k, CAST('2024-13-01' AS DATE) FROM ty WHERE k = 1
SELECT k, CAST('24:00:01' AS TIME) FROM ty WHERE k = 1
SELECT k, CAST('12:60:00' AS TIME) FROM ty WHERE k = 1
SELECT k, CAST('not a date' AS DATE) FROM ty WHERE k = 1
SELECT k, CAST(ts AS DATE), EXTRACT(HOUR FROM CAST(ts AS TIME)), EXTRACT(SECOND FROM CAST(ts AS TIME)), CAST(CAST(dt AS TIMESTAMP) AS VARCHAR(30)) FROM ty
SELECT k, DATE '2000-02-29', EXTRACT(MINUTE FROM TIME '00:01:00'), CAST(TIMESTAMP '1999-12-31 23:59:59' AS VARCHAR(30)) FROM ty WHERE k = 1
SELECT k, DATE '1900-02-28', DATE '0001-01-01', DATE '9999-12-31' FROM ty WHERE k = 1

-- Date and time arithmetic with intervals. PostgreSQL's DATE plus an
-- interval is a timestamp, so it is cast back; a DATE takes no interval of
-- hours here (nor in the standard).
SELECT k, CAST(dt + INTERVAL '1' DAY AS DATE), CAST(dt - INTERVAL '1' DAY AS DATE), CAST(dt + INTERVAL '99' DAY AS DATE) FROM ty
SELECT k, CAST(dt + INTERVAL '1' MONTH AS DATE), CAST(dt - INTERVAL '1' YEAR AS DATE), CAST(dt + INTERVAL '13' MONTH AS DATE) FROM ty WHERE k IN (5, 6)
SELECT k, CAST(ts + INTERVAL '1' SECOND AS VARCHAR(30)), CAST(ts - INTERVAL '1' SECOND AS VARCHAR(30)), CAST(ts + INTERVAL '25' HOUR AS VARCHAR(30)) FROM ty
SELECT k, CAST(ts + INTERVAL '1:30' HOUR TO MINUTE AS VARCHAR(30)), CAST(ts - INTERVAL '2 03:04:05' DAY TO SECOND AS VARCHAR(30)) FROM ty
SELECT k, CAST(ts + INTERVAL '1' MONTH AS VARCHAR(30)), CAST(ts + INTERVAL '1-1' YEAR TO MONTH AS VARCHAR(30)), CAST(ts - INTERVAL '13' MONTH AS VARCHAR(30)) FROM ty
SELECT k, EXTRACT(HOUR FROM tm + INTERVAL '1' HOUR), EXTRACT(MINUTE FROM tm - INTERVAL '1' MINUTE), EXTRACT(SECOND FROM tm + INTERVAL '30' SECOND) FROM ty
SELECT k, EXTRACT(HOUR FROM tm + INTERVAL '25' HOUR), EXTRACT(HOUR FROM tm - INTERVAL '13' HOUR), EXTRACT(MINUTE FROM tm - INTERVAL '61' MINUTE) FROM ty
SELECT k, EXTRACT(SECOND FROM ts + INTERVAL '0.5' SECOND), CAST(ts + INTERVAL '0.5' SECOND AS VARCHAR(30)) FROM ty WHERE k IN (1, 2)
known postgres: a time's or timestamp's text is in whole seconds here, rounded down
SELECT k, CAST(INTERVAL '1' DAY + dt AS DATE) FROM ty WHERE k = 1

-- Comparisons of dates and timestamps (a DATE and a TIMESTAMP are not
-- comparable here, as in the standard).
SELECT k, CASE WHEN dt < DATE '2001-01-01' THEN 'T' WHEN NOT (dt < DATE '2001-01-01') THEN 'F' END FROM ty
SELECT k, CASE WHEN ts > TIMESTAMP '2024-02-29 23:59:58' THEN 'T' WHEN NOT (ts > TIMESTAMP '2024-02-29 23:59:58') THEN 'F' END FROM ty
SELECT k, CASE WHEN tm BETWEEN TIME '06:00:00' AND TIME '13:00:00' THEN 'T' WHEN NOT (tm BETWEEN TIME '06:00:00' AND TIME '13:00:00') THEN 'F' END FROM ty
SELECT k, CASE WHEN CAST(ts AS DATE) = dt THEN 'T' WHEN NOT (CAST(ts AS DATE) = dt) THEN 'F' END FROM ty
SELECT k, CASE WHEN INTERVAL '1' DAY = INTERVAL '24' HOUR THEN 'T' ELSE 'F' END, CASE WHEN INTERVAL '1' YEAR > INTERVAL '11' MONTH THEN 'T' ELSE 'F' END FROM ty WHERE k = 1

-- EXTRACT.
SELECT k, EXTRACT(YEAR FROM dt), EXTRACT(MONTH FROM dt), EXTRACT(DAY FROM dt) FROM ty
SELECT k, EXTRACT(HOUR FROM tm), EXTRACT(MINUTE FROM tm), EXTRACT(SECOND FROM tm) FROM ty
SELECT k, EXTRACT(YEAR FROM ts), EXTRACT(HOUR FROM ts), EXTRACT(SECOND FROM ts) FROM ty
SELECT k, EXTRACT(DAY FROM INTERVAL '3 04:05:06' DAY TO SECOND), EXTRACT(HOUR FROM INTERVAL '3 04:05:06' DAY TO SECOND), EXTRACT(SECOND FROM INTERVAL '3 04:05:06.5' DAY TO SECOND) FROM ty WHERE k = 1
SELECT k, EXTRACT(YEAR FROM INTERVAL '5-7' YEAR TO MONTH), EXTRACT(MONTH FROM INTERVAL '5-7' YEAR TO MONTH) FROM ty WHERE k = 1
SELECT k, EXTRACT(HOUR FROM -INTERVAL '3 04:05:06' DAY TO SECOND), EXTRACT(MONTH FROM -INTERVAL '5-7' YEAR TO MONTH) FROM ty WHERE k = 1
SELECT k, EXTRACT(SECOND FROM ts + INTERVAL '0.25' SECOND) FROM ty WHERE k IN (1, 2)
SELECT k, EXTRACT(DAY FROM dt + INTERVAL '1' DAY), EXTRACT(MONTH FROM dt + INTERVAL '1' DAY) FROM ty
SELECT k, EXTRACT(YEAR FROM DATE '2000-03-01' - INTERVAL '1' DAY), EXTRACT(DAY FROM DATE '1900-03-01' - INTERVAL '1' DAY) FROM ty WHERE k = 1
@peers both

-- Truth values.
SELECT k, CASE WHEN b THEN 'T' WHEN NOT b THEN 'F' ELSE 'U' END FROM ty
SELECT k, CASE WHEN b AND k > 2 THEN 'T' WHEN NOT (b AND k > 2) THEN 'F' ELSE 'U' END FROM ty
SELECT k, CASE WHEN b OR k > 2 THEN 'T' WHEN NOT (b OR k > 2) THEN 'F' ELSE 'U' END FROM ty
SELECT k, CASE WHEN b IS NULL THEN 'T' ELSE 'F' END FROM ty
SELECT k, CASE WHEN b = TRUE THEN 'T' WHEN NOT (b = TRUE) THEN 'F' ELSE 'U' END FROM ty
SELECT k, CASE WHEN b > FALSE THEN 'T' WHEN NOT (b > FALSE) THEN 'F' ELSE 'U' END FROM ty
known both: truth values are compared for equality only here (56)
@peers postgres
SELECT k, CASE WHEN b IS TRUE THEN 'T' ELSE 'F' END, CASE WHEN b IS NOT FALSE THEN 'T' ELSE 'F' END, CASE WHEN b IS UNKNOWN THEN 'T' ELSE 'F' END FROM ty
SELECT k, CAST(b AS VARCHAR(5)) FROM ty
known postgres: a truth value's text is written in capitals here
SELECT k, CASE WHEN CAST('true' AS BOOLEAN) THEN 'T' ELSE 'F' END, CASE WHEN CAST('FALSE' AS BOOLEAN) THEN 'T' ELSE 'F' END FROM ty WHERE k = 1
known postgres: CAST of a text to BOOLEAN is not built (123)
@peers both

-- CASE, COALESCE and NULLIF: the type of the result.
SELECT k, CASE WHEN k < 3 THEN s ELSE l END FROM ty
SELECT k, CASE WHEN k < 3 THEN i ELSE n END FROM ty
SELECT k, CASE WHEN k < 3 THEN n ELSE d END FROM ty WHERE k <> 3
SELECT k, COALESCE(s, i, l), COALESCE(n, i), COALESCE(c, 'none') FROM ty
SELECT k, COALESCE(n, 0) + 1, COALESCE(i, 0) * 2 FROM ty WHERE k IN (1, 2, 4, 6)
SELECT k, NULLIF(i, 7), NULLIF(c, ''), NULLIF(n, 2.5), NULLIF(s, i) FROM ty
SELECT k, NULLIF(0, i) FROM ty
SELECT k, CASE s WHEN 1 THEN 'one' WHEN -7 THEN 'minus seven' END FROM ty
SELECT k, CASE WHEN n > 0 THEN n END * 2 FROM ty
SELECT k, COALESCE(CAST(NULL AS INT), CAST(NULL AS INT)) FROM ty WHERE k = 1

-- NULL propagation.
SELECT k, i + CAST(NULL AS INT), n * CAST(NULL AS NUMERIC(4,1)), c || CAST(NULL AS VARCHAR(2)) FROM ty WHERE k = 1
SELECT k, s + i + l + n + r + d FROM ty WHERE k IN (1, 2, 4, 6)
SELECT k, CHAR_LENGTH(c), -i, SUBSTRING(c FROM 1 FOR 2), TRIM(c), POSITION('a' IN c) FROM ty WHERE k = 4
SELECT k, CASE WHEN i = CAST(NULL AS INT) THEN 'T' WHEN NOT (i = CAST(NULL AS INT)) THEN 'F' ELSE 'U' END FROM ty
SELECT k, CASE WHEN i IN (7, CAST(NULL AS INT)) THEN 'T' WHEN NOT (i IN (7, CAST(NULL AS INT))) THEN 'F' ELSE 'U' END FROM ty
SELECT k FROM ty WHERE i BETWEEN -10 AND 10
SELECT k FROM ty WHERE NOT (i BETWEEN -10 AND 10)
SELECT k FROM ty WHERE c LIKE '%X%' OR c NOT LIKE '%'
SELECT k FROM ty WHERE n IS NOT NULL AND d IS NULL

-- Mixed types compared.
SELECT k FROM ty WHERE s = i
SELECT k FROM ty WHERE i = l
SELECT k FROM ty WHERE n = r
SELECT k FROM ty WHERE d > n
SELECT k FROM ty WHERE l > 2147483647
SELECT k FROM ty WHERE i < -2147483647
SELECT k FROM ty WHERE n < 0
SELECT k FROM ty WHERE r = -0.25
SELECT k FROM ty WHERE d = 10000000000
SELECT k FROM ty WHERE l = 9223372036854775807
SELECT k FROM ty WHERE n = 123456789.1250
SELECT k FROM ty WHERE i IN (7.0, -7, 0)
SELECT k FROM ty WHERE s IN (SELECT i FROM ty WHERE i < 10)

-- ABS, and arithmetic on the results of CASE and COALESCE.
SELECT k, ABS(s), ABS(i), ABS(n), ABS(d) FROM ty WHERE k <> 5
@peers postgres
SELECT k, ABS(l) FROM ty WHERE k = 5
SELECT k, ABS(i) FROM ty WHERE k = 5
SELECT k, ABS(s) FROM ty WHERE k = 5
@peers both
SELECT k, COALESCE(s, 0) + COALESCE(n, 0), COALESCE(i, l) * 2 FROM ty WHERE k IN (1, 2, 4, 6)
SELECT k, CASE WHEN k = 1 THEN 1 WHEN k = 2 THEN 2.5 ELSE d END FROM ty WHERE k <> 3
SELECT k, CASE WHEN k = 1 THEN i ELSE l END + 1 FROM ty WHERE k IN (1, 2, 6)
SELECT k, NULLIF(n, 0) * 2, NULLIF(d, 0) / 2 FROM ty
SELECT k, -(-n), -(-s), -(i - 1) FROM ty WHERE k IN (1, 2, 6)

-- Integer division and remainder signs over columns.
SELECT k, i / s, i % s, l / i, l % i FROM ty WHERE k IN (1, 2)
SELECT k, (i - 10) / 4, (i - 10) % 4, (10 - i) / -4, (10 - i) % -4 FROM ty WHERE k IN (1, 2, 6)
SELECT k, n / i FROM ty WHERE k IN (1, 2)
known both: a quotient keeps the larger scale of its operands (cut, not rounded); the peers keep more digits

-- Date and time arithmetic between columns.
@peers postgres
SELECT k, CAST(dt + INTERVAL '1' MONTH AS DATE) FROM ty WHERE k = 2
SELECT k, CAST(dt + INTERVAL '1' YEAR AS DATE) FROM ty WHERE k = 1
known postgres: 29 February a year on is 1 March here (and a year back 28 February); PostgreSQL takes 28 February both ways
SELECT k, CAST(dt - INTERVAL '1' YEAR AS DATE), CAST(dt + INTERVAL '4' YEAR AS DATE) FROM ty WHERE k = 1
SELECT k, CAST(ts - INTERVAL '1' MONTH AS VARCHAR(30)) FROM ty WHERE k = 6
SELECT k, EXTRACT(DAY FROM ts + INTERVAL '-1' DAY), EXTRACT(HOUR FROM ts - INTERVAL '-2' HOUR) FROM ty
SELECT k, EXTRACT(YEAR FROM CAST(ts AS DATE) + INTERVAL '10' YEAR) FROM ty
SELECT k FROM ty WHERE ts BETWEEN TIMESTAMP '2000-01-01 00:00:00' AND TIMESTAMP '2024-02-29 23:59:59'
SELECT k FROM ty WHERE dt + INTERVAL '1' DAY > DATE '2024-02-29'
SELECT k FROM ty WHERE tm < TIME '12:00:00' OR tm IS NULL
-- Interval arithmetic, read back by EXTRACT. PostgreSQL keeps an
-- interval's months, days and seconds apart (1 DAY less 1 SECOND is
-- "1 day -00:00:01" there), so only results it normalizes as we do are
-- compared; a difference spans the fields of both operands.
SELECT k, EXTRACT(DAY FROM INTERVAL '1' DAY * 3), EXTRACT(HOUR FROM INTERVAL '10' HOUR / 4) FROM ty WHERE k = 1
SELECT k, EXTRACT(MINUTE FROM INTERVAL '1' HOUR - INTERVAL '90' MINUTE), EXTRACT(SECOND FROM INTERVAL '2' MINUTE - INTERVAL '30' SECOND) FROM ty WHERE k = 1
SELECT k, EXTRACT(YEAR FROM INTERVAL '2' YEAR - INTERVAL '3' MONTH), EXTRACT(MONTH FROM INTERVAL '2' YEAR - INTERVAL '3' MONTH) FROM ty WHERE k = 1
SELECT k, EXTRACT(SECOND FROM TIME '10:00:00' + INTERVAL '1.25' SECOND) FROM ty WHERE k = 1
SELECT k, CAST(DATE '2024-01-31' + INTERVAL '1' MONTH AS DATE) FROM ty WHERE k = 1
@peers both

-- Precision at the edges of the exact types.
SELECT k, n * n * n FROM ty WHERE k IN (1, 2, 3)
known sqlite: SQLite's NUMERIC is a REAL here, with 15 digits
SELECT k, n * n * n * n FROM ty WHERE k = 3
known both: an exact product past 38 digits is rounded to 38 here; PostgreSQL keeps every digit, SQLite 15
SELECT k, CAST(n AS DECIMAL(38,20)) * 1000000 FROM ty WHERE k IN (1, 3)
SELECT k, l * 10 + 0.5 FROM ty WHERE k = 2
SELECT k, CAST(l AS DECIMAL(19,0)) * 2, CAST(l AS NUMERIC(19,0)) * -3 FROM ty WHERE k IN (3, 5)
known sqlite: SQLite's NUMERIC is a REAL here, with 15 digits
SELECT k, CAST(i AS DECIMAL(10,0)) * CAST(i AS DECIMAL(10,0)), CAST(l AS DECIMAL(19,0)) * i FROM ty WHERE k IN (3, 5)
known sqlite: SQLite's NUMERIC is a REAL here, with 15 digits
SELECT k, CAST(-0.0004 AS NUMERIC(4,3)), CAST(-0.4 AS INT), n * 0 FROM ty WHERE k = 5
known sqlite: SQLite keeps no declared scale
SELECT k, n / 1000, CAST(l AS DECIMAL(19,0)) / 2 FROM ty WHERE k IN (3, 5)
known both: a quotient keeps the larger scale of its operands (cut, not rounded); the peers keep more digits
@peers postgres
SELECT k, SUBSTRING(c FROM 2 FOR 2147483647) FROM ty WHERE k = 1
known postgres: a start and length whose end passes 2147483647 are out of range here (positions compare as unsigned numbers)
@peers both

-- Operands of different widths together.
SELECT k, COALESCE(s, 100000), COALESCE(s, l), COALESCE(i, 9999999999) FROM ty
SELECT k, NULLIF(s, 70000), NULLIF(i, 9999999999), NULLIF(l, 7) FROM ty
SELECT k, CASE s WHEN 70000 THEN 'big' WHEN 1 THEN 'one' ELSE 'other' END FROM ty
SELECT k, CASE i WHEN 7.4 THEN 'a' WHEN 7.0 THEN 'b' ELSE 'c' END, CASE n WHEN 2.5004 THEN 'a' WHEN 2.5 THEN 'b' END, CASE d WHEN 1.25 THEN 'a' END FROM ty
SELECT k FROM ty WHERE s = 70000 OR s IN (40000, -7) OR i = 9999999999
SELECT k FROM ty WHERE s < 40000 AND i > -3000000000 AND l < 99999999999999999999
SELECT k, CASE WHEN k < 3 THEN s ELSE 100000 END FROM ty
SELECT k, CASE WHEN k < 3 THEN s WHEN k = 3 THEN i ELSE 2.5 END FROM ty
SELECT k, s + 100000, s - 100000 FROM ty WHERE k IN (1, 3, 5)
SELECT k, i + 3000000000, i - 3000000000 FROM ty WHERE k IN (1, 3, 5)
SELECT k, s * i, s * l FROM ty WHERE k IN (1, 2, 6)
@peers postgres
SELECT k, s * i FROM ty WHERE k IN (3, 5)
known postgres: a product is typed wide enough for the digits of both operands here; PostgreSQL keeps INT and refuses the overflow
@peers both
SELECT k, s / i, i / s, l / s, l / i FROM ty WHERE k IN (1, 2, 3, 5)
SELECT k, s % i, i % s, l % s, l % i FROM ty WHERE k IN (1, 2, 3, 5)
SELECT k, i * 1.5, l * 0.5, s * 0.25 FROM ty WHERE k <> 4
known sqlite: SQLite makes an integer past its range REAL
SELECT k, i + n, l + n, s + n, COALESCE(l, n), CASE WHEN k = 1 THEN n ELSE l END FROM ty WHERE k <> 4
known sqlite: SQLite makes an integer past its range REAL
SELECT k, i + d, s + r FROM ty WHERE k IN (1, 2, 6)

-- Texts and numbers: lengths of numbers written as texts, texts of mixed CASE branches.
SELECT k, CHAR_LENGTH(CAST(l AS VARCHAR(30))), CAST(-s AS VARCHAR(10)) FROM ty WHERE k <> 5
SELECT k, CASE WHEN k < 3 THEN c ELSE 'x' END || '/' FROM ty
SELECT k, COALESCE(c, '') || COALESCE(CAST(i AS VARCHAR(12)), '?') FROM ty
SELECT k, POSITION('X' IN SUBSTRING(c FROM 2)), SUBSTRING(c FROM POSITION('X' IN c) + 1) FROM ty WHERE k = 5
SELECT k, TRIM(BOTH 'X' FROM SUBSTRING(c FROM 2 FOR 3)), CHAR_LENGTH(TRIM(c)) FROM ty WHERE k IN (2, 5)
SELECT k, SUBSTRING(c FROM 0), SUBSTRING(c FROM 1 FOR 0) FROM ty WHERE k IN (1, 5)

-- Texts read as numbers and numbers written as texts.
SELECT k, CAST('  -12.50  ' AS NUMERIC(6,2)), CAST('0.0' AS NUMERIC(3,1)), CAST('-0' AS INT), CAST('007' AS SMALLINT) FROM ty WHERE k = 1
SELECT k, CAST(-0.5 AS VARCHAR(10)), CAST(0.05 AS VARCHAR(10)), CAST(-12 AS VARCHAR(5)), CAST(100.10 AS VARCHAR(10)) FROM ty WHERE k = 1
SELECT k, CASE WHEN CAST(CAST(n AS VARCHAR(20)) AS NUMERIC(12,3)) = n THEN 1 ELSE 0 END FROM ty WHERE k IN (1, 2, 3, 5, 6)
SELECT k, CAST(CAST(i AS VARCHAR(12)) AS INT) - i, CAST(CAST(l AS VARCHAR(25)) AS DECIMAL(19,0)) FROM ty WHERE k IN (1, 2, 3, 5, 6)
@peers postgres
SELECT k, CAST('1e3' AS NUMERIC(6,1)), CAST('-2.5E-1' AS NUMERIC(4,2)) FROM ty WHERE k = 1
SELECT k, CAST('-9223372036854775808' AS NUMERIC(19,0)), CAST('32767' AS SMALLINT), CAST('-32768' AS SMALLINT), CAST('-2147483648' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('32768' AS SMALLINT) FROM ty WHERE k = 1
SELECT k, CAST('1 2' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('--1' AS INT) FROM ty WHERE k = 1
SELECT k, CAST('1.2.3' AS NUMERIC(5,2)) FROM ty WHERE k = 1
@peers both

-- Set functions over typed columns and their extremes.
SELECT MIN(s), MAX(s), MIN(i), MAX(i), MIN(l), MAX(l) FROM ty
SELECT MIN(n), MAX(n), MIN(r), MAX(r), MIN(d), MAX(d), MIN(c), MAX(c) FROM ty
SELECT COUNT(DISTINCT s), COUNT(l), COUNT(*) FROM ty
SELECT SUM(s), SUM(i), SUM(n) FROM ty
SELECT SUM(l) FROM ty WHERE k <> 3
known sqlite: SQLite's SUM of integers stops at an overflow
SELECT SUM(l) FROM ty
@peers postgres
SELECT MIN(dt), MAX(dt), CAST(MIN(ts) AS VARCHAR(30)), CAST(MAX(ts) AS VARCHAR(30)), EXTRACT(HOUR FROM MAX(tm)) FROM ty
SELECT COUNT(DISTINCT dt), COUNT(DISTINCT b), COUNT(b) FROM ty
@peers both
SELECT k FROM ty WHERE l = (SELECT MIN(l) FROM ty)
SELECT k FROM ty WHERE n = (SELECT MAX(n) FROM ty) OR s = (SELECT MIN(s) FROM ty)
@peers postgres
SELECT k, CAST(TIMESTAMP '2024-12-31 23:59:59.5' AS VARCHAR(30)), CAST(TIMESTAMP '2023-12-31 23:59:59.5' AS VARCHAR(30)), CAST(CAST('2024-02-29 23:59:59.75' AS TIMESTAMP(2)) AS VARCHAR(30)) FROM ty WHERE k = 1
known postgres: a time's or timestamp's text is in whole seconds here, rounded down
SELECT k, CAST(TIMESTAMP '2024-01-01 10:00:00.125' + INTERVAL '0.875' SECOND AS VARCHAR(30)), EXTRACT(SECOND FROM CAST('12:00:01.5' AS TIME(1))), CAST(CAST(TIMESTAMP '2024-12-31 23:59:59.5' AS DATE) AS VARCHAR(10)) FROM ty WHERE k = 1
SELECT k, CAST(DATE '2024-03-31' - INTERVAL '1' MONTH AS DATE), CAST(DATE '2024-03-31' + INTERVAL '-1' MONTH AS DATE), CAST(DATE '2023-12-31' + INTERVAL '2' MONTH AS DATE) FROM ty WHERE k = 1
SELECT k, CAST(TIMESTAMP '2024-03-31 12:00:00' - INTERVAL '1-1' YEAR TO MONTH AS VARCHAR(30)) FROM ty WHERE k = 1
SELECT k FROM ty WHERE ts < TIMESTAMP '2000-03-01 12:00:00.5' AND ts >= TIMESTAMP '2000-03-01 12:00:00'
-- A CAST to fewer fraction digits keeps only the digits its type declares
-- (cut here: the dropped digits stay below 5, where PostgreSQL's rounding
-- agrees), seen through EXTRACT and comparisons.
SELECT k, EXTRACT(SECOND FROM CAST(TIME '12:00:00.123' AS TIME(1))), EXTRACT(SECOND FROM CAST(TIMESTAMP '2024-01-01 10:00:01.4321' AS TIMESTAMP(2))), EXTRACT(SECOND FROM CAST(TIMESTAMP '2024-01-01 10:00:02.0049' AS TIMESTAMP(0))) FROM ty WHERE k = 1
SELECT k FROM ty WHERE CAST(TIMESTAMP '2024-01-01 10:00:00.04' AS TIMESTAMP(1)) = TIMESTAMP '2024-01-01 10:00:00' AND CAST(TIME '12:00:00.3' AS TIME(0)) = TIME '12:00:00'
@peers both
