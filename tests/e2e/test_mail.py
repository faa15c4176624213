"""The mail service against a local SMTP sink (aiosmtpd writing a maildir)."""
import email.header
import json
import mailbox
import os
import socket
import subprocess
import time

import pytest
import requests

from conftest import fields, free_port

PYTHON = "/usr/bin/python3"
BASE_URL = "http://localhost:18080/base"


def mail_config(port, host="127.0.0.1", extra=""):
    return f"""\
database:
  sql:
    dialect: sqlite3
    path: ./veyra.db
module:
  email:
    host: "{host}"
    port: {port}
    address: noreply@example.com
    password: pw
{extra}veyra:
  ports:
    api: 0
    grpc: 0
internal:
  baseurl: {BASE_URL}
  datadir: ./data
"""


class Sink:
    """aiosmtpd on a free loopback port, storing every mail in a maildir."""

    def __init__(self, directory, tls=None):
        self.port = free_port()
        self.maildir = directory / "maildir"
        args = [PYTHON, "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{self.port}"]
        if tls:
            # STARTTLS, required before mail and before AUTH (CRAM-MD5 by smtp_sink.py).
            args += ["--tlscert", tls[0], "--tlskey", tls[1]]
        args += ["-c", "smtp_sink.CramMd5Mailbox", str(self.maildir)]
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=env)
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("SMTP sink did not start: " + self.proc.stderr.read().decode())
                time.sleep(0.05)

    def mails(self):
        if not self.maildir.exists():
            return []
        return list(mailbox.Maildir(str(self.maildir), create=False))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def sink(tmp_path):
    started = []

    def start(tls=None):
        s = Sink(tmp_path, tls)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def mail(server, sink):
    """A server with mail on; gives a POST helper for the internal route and the sink."""
    smtp = sink()
    s = server("-debug", config=mail_config(smtp.port))
    port = fields(s.wait_line("http.internal  \tstarting server"))["port"]
    s.wait_line("\tinfo\tstarted")  # the root logger's line, after the listeners

    class Mail:
        def post(self, body, path="/sendemail", method="POST", secret=True):
            data = body if isinstance(body, str) else json.dumps(body)
            headers = {} if secret is False else {
                "X-Internal-Secret": s.secret() if secret is True else secret}
            return requests.request(method, f"http://127.0.0.1:{port}{path}", data=data, timeout=60,
                                    headers=headers)

    m = Mail()
    m.server, m.sink = s, smtp
    return m


def subject(msg):
    return str(email.header.make_header(email.header.decode_header(msg["Subject"])))


def html(msg):
    assert msg.get_content_type() == "text/html"
    assert msg.get_content_charset() == "utf-8"
    assert msg["Content-Transfer-Encoding"] == "quoted-printable"
    return msg.get_payload(decode=True).decode("utf-8")


def test_user_created_mail(mail):
    r = mail.post({"action": "user-created", "receiver": "a@example.com",
                   "info": {"username": "bob", "password": "pw1"}})
    assert r.status_code == 201
    assert r.content == b""
    assert "Content-Type" not in r.headers
    [msg] = mail.sink.mails()
    assert subject(msg) == "Welcome to OVRANT!"
    assert msg["From"] == "noreply@example.com"
    assert msg["To"] == "a@example.com"
    assert msg["X-MailFrom"] == "noreply@example.com"
    assert msg["X-RcptTo"] == "a@example.com"
    assert msg["Date"] and msg["MIME-Version"] == "1.0"
    page = html(msg)
    assert "<p>Dear user,</p>" in page
    assert ">Go to login</a>" in page
    assert f'href="{BASE_URL}/login"' in page
    password, username = page.find("<b>password</b>: pw1"), page.find("<b>username</b>: bob")
    assert 0 <= password < username


def test_route_answers(mail):
    # Only the server's own calls are taken: any other local process is refused.
    hand_over = {"action": "simple-sending", "receiver": "a@example.com"}
    for secret in (False, "", "0" * 64, mail.server.secret()[:-1]):
        assert mail.post(hand_over, secret=secret).status_code == 401, secret
    assert mail.post(hand_over, path="/nope", secret=False).status_code == 401
    assert mail.post({"action": "nope", "receiver": "a@example.com"}).status_code == 500
    assert mail.post("").status_code == 500
    assert mail.post("", method="GET").status_code == 405
    assert mail.sink.mails() == []
    r = mail.post({"action": "simple-sending", "receiver": "a@example.com"}, path="/sendemail/")
    assert r.status_code == 201
    [msg] = mail.sink.mails()
    assert subject(msg) == "ovrant"
    mail.server.wait_line('error building new message\t{"error": "building message from request; '
                          'option not found"}')
    mail.server.wait_line('error creating new request\t{"error": "cannot parse payload"}')


def test_password_forgotten_link_keeps_the_whole_base_url(mail):
    r = mail.post({"action": "password-forgotten", "receiver": "a@example.com",
                   "info": {"token": "abc"}})
    assert r.status_code == 201
    [msg] = mail.sink.mails()
    assert subject(msg) == "Forgot your password?"
    page = html(msg)
    assert f'href="{BASE_URL}/api/v4/auth/password-forgotten/abc"' in page
    assert ">Reset password</a>" in page
    r = mail.post({"action": "password-forgotten", "receiver": "a@example.com",
                   "info": {"token": 7}})
    assert r.status_code == 500
    assert len(mail.sink.mails()) == 1


def test_alarm_mail_goes_to_each_receiver_once(mail):
    r = mail.post({"action": "alarm-reaction",
                   "receiver": "a@example.com,b@example.com,a@example.com",
                   "info": {"subject": "Kessel über 90 °C", "message": "line 1\n<b>heiß</b>"}})
    assert r.status_code == 201
    [msg] = mail.sink.mails()
    assert msg["X-RcptTo"] == "a@example.com, b@example.com"
    assert subject(msg) == "Kessel über 90 °C"
    page = html(msg)
    assert ">line 1\n<b>heiß</b></pre>" in page.replace("\r\n", "\n")
    assert "Dear user," not in page
    for receiver in ("a@example.com,not an address", "a@example.com,"):
        r = mail.post({"action": "alarm-reaction", "receiver": receiver,
                       "info": {"subject": "s", "message": "m"}})
        assert r.status_code == 500
    assert len(mail.sink.mails()) == 1


def test_start_refused_without_host_or_server(server, sink):
    s = server(config=mail_config(2525, host=""))
    assert s.wait() == 13
    line = s.wait_line("critical error. stopping.")
    assert fields(line) == {"during": "module start",
                            "error": "please provide a hostname for your email service"}

    smtp = sink()
    smtp.stop()
    s = server(config=mail_config(smtp.port))
    assert s.wait() == 13
    line = s.wait_line("critical error. stopping.")
    assert fields(line)["error"].startswith("unable to dial mail server; ")
    assert not any("started email module" in l for l in s.lines)


def make_pki(directory):
    """A test CA and a certificate it signs for localhost, with the openssl command."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Veyra Test CA")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (directory / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", "san.ext", "-out", "server.pem")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


def test_starttls_with_a_trusted_certificate_only(server, sink, tmp_path):
    pki = tmp_path / "pki"
    pki.mkdir()
    ca, cert, key = make_pki(pki)
    # The sink refuses mail until the session is encrypted.
    smtp = sink(tls=(str(cert), str(key)))

    s = server("-debug", config=mail_config(smtp.port, host="localhost"),
               env={"SSL_CERT_FILE": str(ca)})
    port = fields(s.wait_line("http.internal  \tstarting server"))["port"]
    s.wait_line("\tinfo\tstarted")  # the root logger's line, after the listeners
    r = requests.post(f"http://127.0.0.1:{port}/sendemail", timeout=60,
                      headers={"X-Internal-Secret": s.secret()}, data=json.dumps({"action": "simple-sending", "receiver": "a@example.com"}))
    assert r.status_code == 201
    # The session was encrypted (the sink refuses mail before that) and logged in with CRAM-MD5,
    # the only mechanism the sink accepts.
    assert len(smtp.mails()) == 1
    s.stop()

    # Without the test CA the certificate proves nothing: the start fails.
    s = server(config=mail_config(smtp.port, host="localhost"))
    assert s.wait() == 13
    line = s.wait_line("critical error. stopping.")
    assert fields(line)["error"].startswith("unable to dial mail server; tls: ")
