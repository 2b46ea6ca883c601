# Durable single-row commits to SQLite in WAL mode (synchronous=FULL) for SECONDS; prints commits/s.
#   python3 sqlite_commits.py DB_PATH SECONDS
import sqlite3, sys, time

path, seconds = sys.argv[1], float(sys.argv[2])
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT)")
n, start = 0, time.monotonic()
while time.monotonic() - start < seconds:
    db.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", ("w1", "hello-wrk!"))
    n += 1
print(f"{n / (time.monotonic() - start):.1f}")
