"""Requests in flight when the server is told to stop."""
import signal
import threading
import time

import requests

from conftest import ADMIN_CONFIG, bearer, fields, token


def stop_under_load(s, clients, answers, count):
    """Starts the clients, stops the server with SIGTERM once `answers` holds `count` answers,
    and waits for the server's clean end and for the clients."""
    for c in clients:
        c.start()
    deadline = time.monotonic() + 30
    while len(answers) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(answers) >= count, answers
    s.proc.send_signal(signal.SIGTERM)
    assert s.wait(timeout=60) == 0
    for c in clients:
        c.join(timeout=60)
    assert s.lines[-1].endswith("\tinfo\tshut down. the end.")


def test_requests_in_flight_at_sigterm_are_answered(server):
    s = server("-single-tenancy", config=ADMIN_CONFIG)
    port = fields(s.wait_line("REST API listening"))["port"]
    base = f"http://127.0.0.1:{port}"
    s.wait_line("\tinfo\tstarted")
    headers = bearer(token(base)["access_token"])

    statuses = []
    lock = threading.Lock()

    def create_things(worker):
        # Each client creates things until the server stops taking requests.
        with requests.Session() as http:
            for n in range(10_000):
                try:
                    r = http.post(base + "/api/v4/things", headers=headers, timeout=30,
                                  json={"name": f"t{worker}x{n}", "@type": ["virtual.virtual"]})
                except requests.RequestException:
                    return
                with lock:
                    statuses.append(r.status_code)

    stop_under_load(s, [threading.Thread(target=create_things, args=(i,)) for i in range(16)],
                    statuses, 100)
    # Every answer is the created thing, or at worst "try again later"; none is a failure.
    assert set(statuses) <= {201, 503}, [line for line in s.lines if "\terror\t" in line]


def test_commands_in_flight_at_sigterm_are_stored_without_an_error(tmp_path):
    """Clients keep sending commands over gRPC while the server stops: every command answered
    as done, or as still running ("took to long"), is stored, and the stop logs no error."""
    import grpc

    from test_commander import CREATE, CREATE_PROP, start

    s, commander = start(tmp_path)
    answers = {}  # property name -> (status, msg)
    lock = threading.Lock()

    def create_properties(thing):
        # Each client adds properties to its own thing until the server stops answering.
        for n in range(100_000):
            name = f"p{n}"
            try:
                r = commander.send(CREATE_PROP, {"name": name, "type": "int8"}, thing=thing)
            except grpc.RpcError:
                return
            with lock:
                answers[(thing, name)] = (r.status, r.msg)
            if r.status != 0:
                return

    try:
        things = []
        for k in range(8):
            r = commander.send(CREATE, {"@type": ["virtual.virtual"], "name": f"tank{k}"})
            assert r.status == 0, r
            things.append(r.id.thingId)
        stop_under_load(s, [threading.Thread(target=create_properties, args=(t,))
                            for t in things], answers, 200)
    finally:
        s.stop()
        commander.channel.close()
    assert [line for line in s.lines if "\terror\t" in line] == []
    stored = set(commander.sql("SELECT thing_id, name FROM properties"))
    taken = {key for key, (status, msg) in answers.items() if status == 0 or msg == "took to long"}
    assert taken - stored == set()
