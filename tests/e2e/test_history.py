"""The value history, black-box: values written to a virtual thing over REST are recorded and read
back by time window in the three time formats with paging tokens; the answers to bad parameters;
what survives a clean stop and a kill; on InfluxDB, what survives the server's outages and hangs,
and deletions made meanwhile."""
import base64
import json
import os
import signal
import stat
import threading
import time

import pytest
import requests

from conftest import (ADMIN_CONFIG, BINARY, PrivateInflux, Server, bearer, clean_env, eventually,
                      fields, token)

ARGS = ["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"]


class Api:
    def __init__(self, server):
        self.server = server
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("started history module")
        server.wait_line("\tinfo\tstarted")
        self.token = token(self.base)

    def call(self, method, path, body=None, params=None, timeout=30):
        return requests.request(method, self.base + "/api/v4/things" + path, json=body,
                                params=params, headers=bearer(self.token["access_token"]),
                                timeout=timeout)

    def history(self, prop, thing="lamp01", **params):
        return self.call("GET", f"/{thing}/properties/{prop}/history", params=params)

    def write(self, prop, value, thing="lamp01", timeout=30):
        r = self.call("PUT", f"/{thing}/properties/{prop}", {prop: value}, timeout=timeout)
        assert r.status_code == 202, r.text
        # The next value gets a later millisecond, so that no two share a key.
        ms = time.time_ns() // 1_000_000
        while time.time_ns() // 1_000_000 <= ms:
            pass

    def values(self, prop, thing="lamp01", **params):
        r = self.history(prop, thing, timespan="2h", **params)
        assert r.status_code == 200, r.text
        return [item["value"] for item in r.json()["items"]]


def start(server):
    return Api(server(*ARGS, config=ADMIN_CONFIG))


def make_lamp(api):
    r = api.call("POST", "", {"name": "lamp01", "@type": "virtual.virtual"})
    assert r.status_code == 201, r.text
    for prop in ("level", "empty"):
        r = api.call("POST", "/lamp01/properties", {"name": prop, "type": "float64"})
        assert r.status_code == 201, r.text
    return r


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("history")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    server = Server(ARGS, tmp, clean_env())
    try:
        a = Api(server)
        make_lamp(a)
        a.write("level", 1.5)
        a.write("level", 2)
        yield a
    finally:
        server.stop()


def test_values_in_the_default_window_and_its_neighbours(api):
    # The second value arrived a moment ago: it is still queued, yet in the page.
    assert eventually(lambda: api.values("level") == [1.5, 2])
    r = api.history("level", format="unix")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text.startswith('{\n  "amount": 2,\n  "cursor": {\n    "after": "')
    page = r.json()
    assert list(page) == ["amount", "cursor", "id", "items", "query"]
    assert page["query"]["end"] - page["query"]["start"] == 3600
    assert abs(page["query"]["end"] - time.time()) < 60
    assert isinstance(page["id"], int)
    assert [set(i) for i in page["items"]] == [{"measure_time", "value"}] * 2
    assert all(page["query"]["start"] <= i["measure_time"] <= page["query"]["end"]
               for i in page["items"])

    # The tokens: base64url without padding of the neighbouring windows.
    after, before = page["cursor"]["after"], page["cursor"]["before"]
    assert "=" not in after + before
    token = json.loads(base64.urlsafe_b64decode(before + "=" * (-len(before) % 4)))
    assert token["t"] == 3600 * 10**9
    prev = api.history("level", format="unix", cursor=before, start="ignored").json()
    assert (prev["query"]["end"], prev["query"]["end"] - prev["query"]["start"]) == \
        (page["query"]["start"], 3600)
    assert prev["amount"] == 0 and prev["items"] == []
    nxt = api.history("level", format="unix", cursor=after).json()
    assert nxt["query"]["start"] == page["query"]["end"]


def test_windows_and_formats(api):
    r = api.history("level", start="2021-10-12T10:13:18+02:00", timespan="2h")
    assert r.status_code == 200
    assert r.json()["query"] == {"start": "2021-10-12T08:13:18Z", "end": "2021-10-12T10:13:18Z"}
    assert r.json()["items"] == []
    q = api.history("level", format="simple", end="01.02.2021 9:00:00.75").json()["query"]
    assert q == {"start": "01.02.2021 08:00:00", "end": "01.02.2021 09:00:00"}
    q = api.history("level", format="unix", start="1634026398123", end="1634026400").json()["query"]
    assert q == {"start": 1634026398, "end": 1634026400}
    # An unknown format writes RFC 3339 when it has nothing to read.
    q = api.history("level", format="iso").json()["query"]
    assert q["end"].endswith("Z") and "T" in q["end"]



@pytest.mark.parametrize("params,text", [
    ({"cursor": "abc"}, "cursor not correctly formatted"),
    ({"cursor": base64.urlsafe_b64encode(b"[1]").decode().rstrip("=")},
     "cursor not correctly formatted"),
    ({"format": "iso", "start": "1634026398"}, "time not formatted as unix timestamp"),
    ({"format": "unix", "end": "abc"}, "time not formatted as unix timestamp"),
    ({"timespan": "1x"}, "duration not correctly formatted: 1h23m45s"),
    ({"start": "2021-10-12T08:13:18"}, "time not formatted as RFC3339: 2006-01-02T15:04:05Z"),
    ({"format": "simple", "start": "1.2.2021 10:00:00"},
     "time not formatted as: 02.01.2006 15:04:05"),
    ({"format": "simple", "end": "2021-10-12T08:13:18Z"},
     "time not formatted as: 02.01.2006 15:04:05"),
    # Spans that run beyond what the server can count.
    ({"start": "2262-04-11T00:00:00Z", "timespan": "2000000h"},
     "time not formatted as RFC3339: 2006-01-02T15:04:05Z"),
    ({"format": "unix", "start": "99999999999"}, "time not formatted as unix timestamp"),
])
def test_bad_parameters(api, params, text):
    r = api.history("level", **params)
    assert (r.status_code, r.json()) == (400, {"error": text})
    assert r.text == '{\n  "error": "%s"\n}\n' % text


def test_missing_and_empty_properties(api):
    r = api.history("empty")
    assert r.status_code == 200
    assert (r.json()["amount"], r.json()["items"]) == (0, [])
    r = api.history("nothing")
    assert (r.status_code, r.json()) == (404, {"error": "not found"})
    # The rest of the property's paths stay with the things API.
    assert api.call("GET", "/lamp01/properties/level").status_code == 200
    assert api.call("POST", "/lamp01/properties/level/history").status_code == 405
    r = requests.get(api.base + "/api/v4/things/lamp01/properties/level/history", timeout=30)
    assert r.status_code == 401


def test_a_clean_stop_keeps_every_sample(server):
    api = start(server)
    make_lamp(api)
    for v in range(5):
        api.write("level", v)
    assert eventually(lambda: api.values("level") == [0, 1, 2, 3, 4])
    api.server.proc.terminate()
    assert api.server.wait() == 0
    # The write-ahead log beside the file is left empty, readable by its owner and group only.
    for name in ("history.wal.0", "history.wal.1"):
        st = os.stat(server.dir / "data" / name)
        assert st.st_size == 0, name
        assert stat.S_IMODE(st.st_mode) & 0o037 == 0o000, oct(st.st_mode)

    again = start(server)
    assert again.values("level") == [0, 1, 2, 3, 4]


def test_a_database_moved_aside_erases_no_history(server):
    """A start on a database that does not know the thing (moved aside, made anew) keeps its
    history: once the database is put back, every value is there. A new thing that takes the id
    starts without it."""
    api = start(server)
    make_lamp(api)
    for v in range(3):
        api.write("level", v)
    assert eventually(lambda: api.values("level") == [0, 1, 2])
    api.server.proc.terminate()
    assert api.server.wait() == 0
    aside = server.dir / "aside"
    aside.mkdir()
    for f in server.dir.glob("veyra.db*"):
        f.rename(aside / f.name)

    fresh = start(server)
    assert fields(fresh.server.wait_line("history kept of things the database never had"))[
        "things"] == 1
    fresh.server.proc.terminate()
    assert fresh.server.wait() == 0
    for f in server.dir.glob("veyra.db*"):
        f.unlink()
    for f in aside.iterdir():
        f.rename(server.dir / f.name)

    back = start(server)
    assert back.values("level") == [0, 1, 2]
    assert not [l for l in back.server.lines if "history of deleted things erased" in l]


def test_a_kill_loses_no_more_than_the_queue(server):
    api = start(server)
    make_lamp(api)
    written = list(range(150))
    for v in written:
        api.write("level", v)
    assert eventually(lambda: api.values("level") == written)
    api.server.proc.kill()
    api.server.wait()

    again = start(server)
    kept = again.values("level")
    assert kept == written[:len(kept)]
    assert len(written) - 99 <= len(kept)
    # What the log held is in the file now, and the log is empty again.
    for name in ("history.wal.0", "history.wal.1"):
        assert os.stat(server.dir / "data" / name).st_size == 0, name


def test_history_on_influxdb(server):
    """With the InfluxDB store (the private server of tools/influx-test.sh): values of every kind
    written through the value path read back equal over the history route."""
    import os

    address = os.environ.get("VEYRA_TEST_INFLUX")
    if not address:
        pytest.skip("VEYRA_TEST_INFLUX not set")
    config = ADMIN_CONFIG.replace("database:\n", f"""database:
  influx:
    host: {address}
    user: {os.environ["VEYRA_TEST_INFLUX_USER"]}
    password: {os.environ["VEYRA_TEST_INFLUX_PASSWORD"]}
""", 1).replace("module:\n", "module:\n  history:\n    database: influx\n", 1)
    s = server(*ARGS, config=config)
    api = Api(s)
    assert '"password": true' in s.wait_line("connecting to influx db")
    assert os.environ["VEYRA_TEST_INFLUX_PASSWORD"] not in "\n".join(s.lines)
    r = api.call("POST", "", {"name": "lamp01", "@type": "virtual.virtual"})
    assert r.status_code == 201, r.text
    thing = r.json()["id"]
    values = {"num": 21.5, "text": "on", "flag": True, "obj": {"a": [1, True], "b": {}},
              "twelve": list(range(12))}
    kinds = {"num": "float64", "text": "string", "flag": "boolean", "obj": "object",
             "twelve": "array", "never": "float64"}
    for prop, kind in kinds.items():
        r = api.call("POST", "/lamp01/properties", {"name": prop, "type": kind})
        assert r.status_code == 201, r.text
    for prop, value in values.items():
        api.write(prop, value)
    for prop, value in values.items():
        assert eventually(lambda: api.values(prop) == [value]), (prop, api.values(prop))
    shown = requests.post(address + "/query", data={"q": "SHOW MEASUREMENTS", "db": "corvane"},
                          auth=(os.environ["VEYRA_TEST_INFLUX_USER"],
                                os.environ["VEYRA_TEST_INFLUX_PASSWORD"]), timeout=30).json()
    names = [row[0] for row in shown["results"][0]["series"][0]["values"]]
    assert {f"{thing}.{prop}" for prop in values} <= set(names), names
    assert api.values("never") == []


# The InfluxDB tests below run a private server of their own, which they stop, hang and start
# again. Values are written at RATE a second while it is away for OUTAGE seconds.
RATE = 100
OUTAGE = float(os.environ.get("VEYRA_INFLUX_OUTAGE", "3"))


@pytest.fixture
def influx(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    server = PrivateInflux(tmp_path / "influx")
    yield server
    server.proc.send_signal(signal.SIGCONT)
    server.stop(signal.SIGKILL)


def influx_config(influx, queue=""):
    """The configuration with the history on `influx`, its queue's settings given in `queue`."""
    return ADMIN_CONFIG.replace("database:\n", influx.config() + queue, 1).replace(
        "module:\n", "module:\n  history:\n    database: influx\n", 1)


def write_at_rate(api, values, thing="lamp01"):
    """Writes the values to the property "level", RATE of them a second at the most."""
    began = time.monotonic()
    for i, v in enumerate(values):
        time.sleep(max(0.0, began + i / RATE - time.monotonic()))
        api.write("level", v, thing)


def make_thing(api, name):
    """A virtual thing with a number property "level"; its id."""
    r = api.call("POST", "", {"name": name, "@type": "virtual.virtual"})
    assert r.status_code == 201, r.text
    r = api.call("POST", f"/{name}/properties", {"name": "level", "type": "float64"})
    assert r.status_code == 201, r.text
    return api.call("GET", f"/{name}").json()["id"]


def measurements(influx):
    result = influx.query("SHOW MEASUREMENTS", db="corvane")["results"][0]
    return {row[0] for series in result.get("series", []) for row in series["values"]}


def not_kept(api):
    """The log lines of samples the history did not keep."""
    return [line for line in api.server.lines
            if "history samples dropped" in line or " is lost: " in line]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_values_written_while_influxdb_is_away_arrive_once_it_is_back(server, influx, sig):
    api = Api(server(*ARGS, config=influx_config(influx)))
    make_lamp(api)
    before = list(range(10))
    write_at_rate(api, before)
    assert eventually(lambda: api.values("level") == before)
    influx.stop(sig)
    during = list(range(10, 10 + int(RATE * OUTAGE)))
    write_at_rate(api, during)
    api.server.wait_line("influx server does not take the history")
    influx.start()
    api.server.wait_line("influx server takes the history again", timeout=60)
    after = [-1]
    api.write("level", after[0])
    assert eventually(lambda: api.values("level") == before + during + after, timeout=30), \
        len(api.values("level"))
    assert not not_kept(api)


def test_influxdb_away_at_the_start_keeps_nothing_from_serving(server, influx):
    """Nothing listens on InfluxDB's port when the server starts: it starts and serves, a value
    written is acknowledged, a history read answers 502 with the reason; InfluxDB started
    afterwards gets the value, the database made once it answers."""
    influx.stop()
    api = Api(server(*ARGS, config=influx_config(influx)))
    make_lamp(api)
    api.write("level", 5)
    r = api.history("level", timespan="2h")
    assert r.status_code == 502, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.json() == {"error": "history server did not answer"}, r.text
    influx.start()
    assert eventually(lambda: api.values("level") == [5], timeout=30), api.history("level").text
    said = [line for line in api.server.lines if "influx server does not answer" in line]
    assert len(said) == 1 and "\twarn\t" in said[0], said


def test_an_outage_beyond_the_queue_loses_only_the_overflow(server, influx):
    bound = 100
    api = Api(server(*ARGS, config=influx_config(influx, f"    queue:\n      samples: {bound}\n")))
    make_lamp(api)
    before = [0, 1, 2]
    for v in before:
        api.write("level", v)
    assert eventually(lambda: api.values("level") == before)
    influx.stop()
    during = list(range(3, 3 + 2 * bound + 50))
    for v in during:
        api.write("level", v)
    influx.start()
    # The queue never held more than its bound.
    back = fields(api.server.wait_line("influx server takes the history again", timeout=60))
    assert 0 < back["most_queued"] <= bound, back
    after = [-1]
    api.write("level", after[0])
    assert eventually(lambda: api.values("level")[-1:] == after, timeout=30)
    kept = api.values("level")[len(before):-1]
    # The first of the outage are kept, up to the bound (less what was still queued at its start).
    assert kept == during[:len(kept)]
    assert bound - len(before) <= len(kept) <= bound

    def dropped():
        return [line for line in api.server.lines if "\thistory samples dropped\t" in line]
    # Every value dropped is counted, at most one line a second.
    assert eventually(lambda: sum(fields(l)["samples"] for l in dropped()) ==
                      len(during) - len(kept)), dropped()
    stamps = [line.split("\t")[0] for line in dropped()]
    assert len(set(stamps)) == len(stamps), stamps
    assert all(fields(l)["queue_samples"] == bound for l in dropped())


def test_what_is_deleted_while_influxdb_is_down_stays_deleted(server, influx):
    config = influx_config(influx)
    api = Api(server(*ARGS, config=config))
    lamp = make_thing(api, "lamp01")
    pump = make_thing(api, "pump")
    for v in range(5):
        api.write("level", v)
        api.write("level", v, "pump")
    assert eventually(lambda: api.values("level") == api.values("level", "pump") == list(range(5)))
    influx.stop(signal.SIGKILL)
    assert api.call("DELETE", "/lamp01/properties/level").status_code == 204
    assert api.call("DELETE", f"/{pump}").status_code == 204
    # A clean stop keeps the deletions for the next start.
    api.server.proc.terminate()
    assert api.server.wait() == 0
    assert (server.dir / "data" / "influx-deletions.json").exists()

    influx.start()
    again = Api(server(*ARGS, config=config))
    r = again.call("POST", "/lamp01/properties", {"name": "level", "type": "float64"})
    assert r.status_code == 201, r.text
    assert make_thing(again, "pump") != pump
    for thing in ("lamp01", "pump"):
        assert again.values("level", thing) == []
    assert eventually(lambda: not {f"{lamp}.level", f"{pump}.level"} & measurements(influx))
    assert not (server.dir / "data" / "influx-deletions.json").exists()
    again.write("level", 7)
    assert eventually(lambda: again.values("level") == [7])


def test_a_hung_influxdb_holds_up_no_deletion_and_no_write(server, influx):
    api = Api(server(*ARGS, config=influx_config(influx)))
    lamp = make_thing(api, "lamp01")
    make_thing(api, "pump")
    api.write("level", 1)
    api.write("level", 1, "pump")
    assert eventually(lambda: api.values("level", "pump") == [1])
    influx.proc.send_signal(signal.SIGSTOP)
    # The store's writer now waits for an answer to this one.
    api.write("level", 2, "pump")
    r = api.call("DELETE", "/lamp01/properties/level", timeout=1)
    assert r.status_code == 204, r.text
    written = list(range(3, 13))
    for v in written:
        api.write("level", v, "pump", timeout=1)
    influx.proc.send_signal(signal.SIGCONT)
    assert eventually(lambda: api.values("level", "pump") == [1, 2] + written, timeout=30)
    assert eventually(lambda: f"{lamp}.level" not in measurements(influx))
    assert not not_kept(api)


def test_a_damaged_deletions_file_stops_the_start_and_brings_nothing_back(server, influx):
    """A deletion InfluxDB has not done yet is remembered in influx-deletions.json and in the
    queue's log. Whatever the file turns into, the start neither crashes nor hangs: it stops
    with one line that names the file; once the file is removed as that line says, the queue's
    log still has the deletion done, and the property made again shows only its new samples."""
    config = influx_config(influx)
    api = Api(server(*ARGS, config=config))
    make_thing(api, "lamp01")
    api.write("level", 1)
    assert eventually(lambda: api.values("level") == [1])
    influx.stop(signal.SIGKILL)
    assert api.call("DELETE", "/lamp01/properties/level").status_code == 204
    api.server.proc.kill()
    api.server.wait()
    influx.start()
    deletions = server.dir / "data" / "influx-deletions.json"
    assert deletions.exists()
    kept = deletions.read_bytes()

    def directory():
        deletions.mkdir()

    def fifo():
        os.mkfifo(deletions)

    def garbage():
        deletions.write_bytes(b"\x00\x01 garbage")

    def truncated():
        deletions.write_bytes(kept[:len(kept) // 2])

    for damage in (directory, fifo, garbage, truncated):
        deletions.unlink(missing_ok=True)
        damage()
        refused = server(*ARGS, config=config)
        assert refused.wait(timeout=60) != 0, damage.__name__
        said = [line for line in refused.lines if "data/influx-deletions.json" in line]
        assert len(said) == 1 and "cannot be read" in said[0] and "remove it" in said[0], \
            (damage.__name__, refused.lines[-5:])
        if deletions.is_dir():
            deletions.rmdir()

    deletions.unlink()
    again = Api(server(*ARGS, config=config))
    r = again.call("POST", "/lamp01/properties", {"name": "level", "type": "float64"})
    assert r.status_code == 201, r.text
    again.write("level", 7)
    assert eventually(lambda: again.values("level") == [7], timeout=30), again.values("level")


def test_values_written_after_influxdb_was_emptied_all_arrive(server, influx):
    """InfluxDB loses its database while the server runs (a new volume, a DROP): the store makes
    it again and writes every value it answered 202 for; the history never answers 500."""
    api = Api(server(*ARGS, config=influx_config(influx)))
    make_thing(api, "lamp01")
    api.write("level", 0)
    assert eventually(lambda: api.values("level") == [0])
    influx.query("DROP DATABASE corvane")
    written = [1, 2, 3, 4, 5]
    for v in written:
        api.write("level", v)
    assert eventually(lambda: api.values("level") == written, timeout=15), api.values("level")
    assert not not_kept(api)


def written_while_away_then_killed(server, influx, config, written):
    """Writes the values to "level" of a new thing lamp01 while InfluxDB is away, kills the
    server, then starts InfluxDB and the server again; the two runs' Apis."""
    api = Api(server(*ARGS, config=config))
    make_thing(api, "lamp01")
    influx.stop()
    for v in written:
        api.write("level", v)
    api.server.proc.kill()
    api.server.wait()
    influx.start()
    return api, Api(server(*ARGS, config=config))


def test_a_kill_while_influxdb_is_away_keeps_the_queue(server, influx):
    """The InfluxDB store's queue is in its log before a value is answered 202: a kill of the
    server while InfluxDB is away loses none of it, and the next start sends it."""
    written = list(range(200))
    _, again = written_while_away_then_killed(server, influx, influx_config(influx), written)
    again.server.wait_line("history queued by the last run is sent first")
    assert eventually(lambda: again.values("level") == written, timeout=30), \
        len(again.values("level"))


def test_slow_values_on_the_file_store_survive_a_kill(server):
    """The file store logs a queue that does not fill within a second: five values a second apart,
    then a kill three seconds later, and all five are there after the restart."""
    api = start(server)
    make_lamp(api)
    written = [0, 1, 2, 3, 4]
    for v in written:
        if v:
            time.sleep(1)  # the pace of the scenario: one value a second
        api.write("level", v)
    time.sleep(3)  # the scenario's quiet time before the kill
    api.server.proc.kill()
    api.server.wait()
    again = start(server)
    assert again.values("level") == written


def put_pairs_at_once(api, pairs=30):
    """Pairs of values of "level" PUT at the same moment by two clients, one pair after another:
    the two of a pair are often applied within one millisecond. The values written."""
    barrier = threading.Barrier(2)
    answers = []

    def put(v):
        barrier.wait(timeout=30)
        answers.append(api.call("PUT", "/lamp01/properties/level", {"level": v}).status_code)

    for i in range(pairs):
        clients = [threading.Thread(target=put, args=(v,)) for v in (2 * i, 2 * i + 1)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
    assert answers == [202] * 2 * pairs, answers
    return list(range(2 * pairs))


def history_items(api):
    r = api.history("level", timespan="2h", format="unix")
    assert r.status_code == 200, r.text
    return r.json()["items"]


def all_kept(api, written):
    items = history_items(api)
    times = [item["measure_time"] for item in items]
    return sorted(item["value"] for item in items) == written and times == sorted(times)


@pytest.mark.parametrize("store", ["file", "influxdb"])
def test_values_of_one_millisecond_are_all_kept(server, request, store):
    """30 pairs of PUTs of one property, the two of each pair sent at once: all 60 values are in
    the history, oldest first, and still after a restart."""
    config = ADMIN_CONFIG
    if store == "influxdb":
        config = influx_config(request.getfixturevalue("influx"))
    api = Api(server(*ARGS, config=config))
    make_lamp(api)
    written = put_pairs_at_once(api)
    assert eventually(lambda: all_kept(api, written), timeout=30), history_items(api)
    api.server.proc.terminate()
    assert api.server.wait() == 0
    again = Api(server(*ARGS, config=config))
    assert all_kept(again, written), history_items(again)
    assert not not_kept(api) and not not_kept(again)


def test_a_kill_loses_no_count_of_dropped_values(server, influx):
    """While InfluxDB is away the queue keeps 100 values and drops the rest; the server is killed
    right after the writes: every dropped value is counted, by the run that dropped it or by the
    next start."""
    bound = 100
    config = influx_config(influx, f"    queue:\n      samples: {bound}\n")
    written = list(range(bound + 30))
    api, again = written_while_away_then_killed(server, influx, config, written)
    assert eventually(lambda: again.values("level") == written[:bound], timeout=30), \
        again.values("level")

    def dropped():
        return sum(fields(line)["samples"] for line in api.server.lines + again.server.lines
                   if "\thistory samples dropped\t" in line)
    assert eventually(lambda: dropped() == 30), dropped()


def test_a_lasting_refusal_of_influxdb_is_logged_and_answered(server, influx):
    """InfluxDB loses the retention policy of the history's database: the writer logs that cause
    (and any other) while it lasts, and a read of the history answers 502 with a body."""
    api = Api(server(*ARGS, config=influx_config(influx)))
    make_lamp(api)
    api.write("level", 0)
    assert eventually(lambda: api.values("level") == [0])
    influx.query("DROP RETENTION POLICY autogen ON corvane")
    api.write("level", 1)
    line = api.server.wait_line("influx server does not take the history")
    assert eventually(lambda: any("retention policy not found" in line for line in api.server.lines
                                  if "influx server does not take the history" in line)), line
    r = api.history("level", timespan="2h")
    assert r.status_code == 502, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.json()["error"].startswith("history server "), r.text
