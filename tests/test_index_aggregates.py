"""Aggregates over a field with a btree index answer exactly what the same
aggregates over an unindexed field holding the same values answer: with
and without GROUP BY, with no filter, a range on the indexed field, any
other filter or a key lookup, on a handle built in memory, a full open of
the compacted directory and a paged open of it. The index stands in for
the payloads only where its keys give the same numbers (a sum whose terms
the index holds in another order than the rows, a zero that may be -0.0
and values it does not hold all go back to the rows), and a range on the
indexed field is aggregated from its keys without reading a payload."""
import json

import pytest

from compacted_twins import compacted_twins

probe = pytest.importorskip("_quendal_probe")
DB = type(probe.new_db())

BIG = 2 ** 60 + 1

# Values of s (indexed) and u (not), one document each. "ints" is what an
# index may answer; the others hold what it must hand back to the rows.
DATASETS = {
    "ints": [7, -3, 0, 12, 5, 5, 40, -11, 9, 2, 5, 30],
    # Summed in key order, 1e16 + 1 + 1 - 1e16 rounds to 0, not 2.
    "floats": [1e16, 1.0, -1e16, 1.0, 0.25, 3.5, -0.5, 2.0],
    "mixed kinds": [3, "x", 10, True, None, "missing", [1], {"a": 1}, "b", -0.0, 0, 4.5],
    "big integers": [BIG, BIG + 2, -BIG, 2 ** 53 + 1, 5, 2 ** 63 - 1],
}

AGGREGATES = ("SUM({f}) AS a, AVG({f}) AS b, MIN({f}) AS c, MAX({f}) AS d, "
              "COUNT({f}) AS e, COUNT(*) AS n")
QUERIES = [
    f"SELECT {AGGREGATES} FROM c",
    f"SELECT {AGGREGATES} FROM c WHERE g = 0",
    f"SELECT {AGGREGATES} FROM c WHERE {{f}} > 3",
    f"SELECT {AGGREGATES} FROM c WHERE {{f}} >= 0 AND {{f}} < 10",
    f"SELECT {AGGREGATES} FROM c WHERE {{f}} BETWEEN -5 AND 9 AND {{f}} <= 5",
    f"SELECT {AGGREGATES} FROM c WHERE {{f}} < 0",
    f"SELECT {AGGREGATES} FROM c WHERE {{f}} > 1000000",
    f"SELECT {AGGREGATES} FROM c WHERE {{f}} > 3 AND g = 1",
    f"SELECT {AGGREGATES} FROM c WHERE _key = 'k5'",
    "SELECT MAX({f}) AS m FROM c WHERE g = 0",
    "SELECT MIN({f}) AS lo, MAX({f}) AS hi FROM c",
    "SELECT t, SUM({f}) AS x, MAX({f}) AS m, COUNT({f}) AS k, COUNT(*) AS n FROM c GROUP BY t",
    "SELECT t, AVG({f}) AS x FROM c GROUP BY t ORDER BY t DESC LIMIT 2",
]


def document(i, v):
    doc = {"_collection": "c", "g": i % 3, "t": f"t{i % 4}", "w": f"t{i % 4}"}
    if v != "missing":
        doc["s"] = doc["u"] = v
    return doc


def filler(values):
    def fill(db):
        db.execute("CREATE INDEX ON c USING btree (s)")
        db.execute("CREATE INDEX ON c USING btree (t)")
        db.put_many([(f"c/k{i}", json.dumps(document(i, v))) for i, v in enumerate(values)])
    return fill


def handles(tmp_path, fill):
    """The three handles over the documents `fill` puts: name, opener."""
    a, _ = compacted_twins(tmp_path, fill, DB)

    def in_memory():
        db = probe.new_db()
        fill(db)
        return db
    return [("in memory", in_memory), ("reopened", lambda: DB(a)), ("paged", lambda: DB.open_paged(a))]


def answer(db, sql):
    return [h.payload for h in db.query(sql)]


@pytest.mark.parametrize("dataset", DATASETS)
def test_indexed_aggregates_answer_as_the_unindexed_field(tmp_path, dataset):
    for name, opener in handles(tmp_path, filler(DATASETS[dataset])):
        with opener() as db:
            for q in QUERIES:
                indexed, plain = answer(db, q.format(f="s")), answer(db, q.format(f="u"))
                assert indexed == plain, (name, q)


def test_a_range_on_the_indexed_field_reads_no_payload(tmp_path):
    for name, opener in handles(tmp_path, filler(DATASETS["ints"])):
        with opener() as db:
            for sql, expected in [
                ("SELECT SUM(s) AS a, COUNT(*) AS n FROM c WHERE s >= 0 AND s < 10", {"a": 33.0, "n": 7}),
                ("SELECT MAX(s) AS m, AVG(s) AS v FROM c WHERE s < 0", {"m": -3.0, "v": -7.0}),
                ("SELECT SUM(s) AS a, MAX(s) AS m FROM c", {"a": 101.0, "m": 40.0}),
            ]:
                reads = probe.payload_reads(db)
                assert [json.loads(p) for p in answer(db, sql)] == [expected], (name, sql)
                assert probe.payload_reads(db) == reads, (name, sql)


def test_max_of_integers_past_2_53_is_their_nearest_float(tmp_path):
    for name, opener in handles(tmp_path, filler([BIG, BIG + 2, 3])):
        with opener() as db:
            assert json.loads(answer(db, "SELECT MAX(s) AS m FROM c")[0])["m"] == float(BIG + 2), name


def test_groups_come_in_the_order_of_their_first_member_on_every_handle(tmp_path):
    """A reopen takes the member list from the files, in another order than
    the one the index's lists of ids keep; the groups still follow the
    members, and each group's sum takes its terms in their order."""
    def fill(db):
        db.execute("CREATE INDEX ON c USING btree (t)")
        db.execute("CREATE INDEX ON c USING btree (s)")
        db.put_many([(f"c/k{i}", json.dumps({"_collection": "c", "t": f"t{i % 50}", "w": f"t{i % 50}",
                                              "s": 1e16 if i % 7 == 0 else i + 0.5, "u": 1e16 if i % 7 == 0 else i + 0.5}))
                     for i in range(200)])
    for name, opener in handles(tmp_path, fill):
        with opener() as db:
            indexed = answer(db, "SELECT t, COUNT(*) AS n, SUM(s) AS x FROM c GROUP BY t")
            plain = answer(db, "SELECT w, COUNT(*) AS n, SUM(u) AS x FROM c GROUP BY w")
            assert indexed == [p.replace('"w"', '"t"') for p in plain], name
