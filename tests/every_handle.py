"""One database built by a test's `build(db)` call, opened as each kind of
handle: in memory, reopened from its log, reopened after a compaction,
and paged over the compacted files or over the log alone. HANDLES maps a
name to `open(tmp_path, build)`, which returns the open handle."""
import quendal


def in_memory(tmp_path, build):
    db = quendal.DB()
    build(db)
    return db


def built_at(tmp_path, build, compact):
    path = str(tmp_path / "db")
    with quendal.DB(path) as db:
        build(db)
        if compact:
            db.compact()
    return path


HANDLES = {
    "memory": in_memory,
    "reopened": lambda tmp_path, build: quendal.DB(built_at(tmp_path, build, False)),
    "compacted": lambda tmp_path, build: quendal.DB(built_at(tmp_path, build, True)),
    "paged": lambda tmp_path, build: quendal.DB.open_paged(built_at(tmp_path, build, True)),
    "paged log": lambda tmp_path, build: quendal.DB.open_paged(built_at(tmp_path, build, False)),
}
