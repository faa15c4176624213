"""A handler for `python3 -m aiosmtpd -c smtp_sink.CramMd5Mailbox DIR`: the maildir sink that
also accepts CRAM-MD5 logins of the test sender (the built-in LOGIN and PLAIN always fail)."""
import hashlib
import hmac

from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import MISSING, AuthResult

USER = "noreply@example.com"
PASSWORD = "pw"


class CramMd5Mailbox(Mailbox):
    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<4711.1234567890@sink.example>"
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = response.decode(errors="replace").rpartition(" ")
        want = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest()
        return AuthResult(success=user == USER and hmac.compare_digest(digest, want))
