#include "tarn-engine/src/sandbox/egress/proxy_program.hpp"

namespace tarn_engine::sandbox::egress {

// A request without a usable grant reaches nothing: the key, the hosts and the
// registries flag all come from the engine's signature. Grants carry their
// expiry ("e", Unix seconds) so a leaked one cannot be used for ever.
const std::string_view PROXY_PROGRAM = R"PY(import asyncio, base64, binascii, hashlib, hmac, json, os, time

ALLOW = {p.strip().lower() for p in os.environ.get("TARN_ALLOW", "").split(",") if p.strip()}
KEY = os.environ.get("TARN_KEY", "").encode()
HEAD_LIMIT = 65536
UNGRANTED = ("", False, frozenset(), False)
BAD = ("?", False, frozenset(), False)


def answer(status):
    return ("HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % status).encode()


def grant_of(value):
    if value is None or not KEY or value[:6].lower() != "basic ":
        return UNGRANTED
    try:
        text = base64.b64decode(value[6:].strip(), validate=True).decode("ascii")
        payload, _, mac = text.partition(":")
        want = hmac.new(KEY, payload.encode("ascii"), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want.encode(), mac.encode()):
            return BAD
        data = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)).decode("utf-8"))
        if not isinstance(data, dict):
            return BAD
        expires = data.get("e")
        if type(expires) is not int or expires < time.time():
            return BAD
        hosts = data.get("h") or []
        if not isinstance(hosts, list):
            return BAD
        hosts = {str(h).lower() for h in hosts}
        any_host = "*" in hosts
        hosts.discard("*")
        command = data.get("o")
        return ("" if command is None else str(command), bool(data.get("r")), frozenset(hosts), any_host)
    except (ValueError, UnicodeError, binascii.Error, TypeError):
        return BAD


def allows_connect(grant, host, port):
    _, registries, hosts, any_host = grant
    if any_host:
        return True
    if host in hosts:
        return port == "443"
    return registries and port == "443" and host in ALLOW


def allows_http(grant, host):
    return grant[3] or host in grant[2]


def refuse(grant, host, port):
    print("refused %s %s:%s" % (grant[0] or "-", host, port), flush=True)


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except Exception:
        pass
    finally:
        try:
            if writer.can_write_eof():
                writer.write_eof()
            else:
                writer.close()
        except Exception:
            pass


async def relay(reader, writer, up_reader, up_writer):
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
    for w in (writer, up_writer):
        try:
            w.close()
        except Exception:
            pass


async def handle(reader, writer):
    try:
        lines = []
        headers = {}
        try:
            first = await asyncio.wait_for(reader.readline(), 30)
            size = len(first)
            while size <= HEAD_LIMIT:
                line = await asyncio.wait_for(reader.readline(), 30)
                size += len(line)
                if line in (b"\r\n", b"\n", b""):
                    break
                lines.append(line)
                name, sep, value = line.decode("latin-1").partition(":")
                if sep:
                    headers[name.strip().lower()] = value.strip()
        except ValueError:
            size = HEAD_LIMIT + 1
        if size > HEAD_LIMIT:
            writer.write(answer("400 Bad request"))
            await writer.drain()
            return
        words = first.decode("latin-1").split()
        if len(words) < 3:
            writer.write(answer("400 Bad request"))
            await writer.drain()
            return
        grant = grant_of(headers.get("proxy-authorization"))
        method, target = words[0], words[1]
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            host = host.strip("[]").lower()
            if not allows_connect(grant, host, port):
                refuse(grant, host, port)
                writer.write(answer("403 Not allowed by Vireo"))
                await writer.drain()
                return
            up_reader, up_writer = await asyncio.wait_for(asyncio.open_connection(host, int(port)), 20)
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            await relay(reader, writer, up_reader, up_writer)
            return
        if not target.startswith("http://"):
            writer.write(answer("405 Only HTTPS through CONNECT"))
            await writer.drain()
            return
        authority, _, path = target[7:].partition("/")
        if ":" in authority:
            host, _, port = authority.rpartition(":")
        else:
            host, port = authority, "80"
        host = host.lower()
        if not allows_http(grant, host):
            refuse(grant, host, port)
            writer.write(answer("403 Not allowed by Vireo"))
            await writer.drain()
            return
        up_reader, up_writer = await asyncio.wait_for(asyncio.open_connection(host, int(port)), 20)
        out = [("%s /%s %s\r\n" % (method, path, words[2])).encode("latin-1")]
        for line in lines:
            low = line[:20].lower()
            if low.startswith(b"proxy-authorization:") or low.startswith(b"proxy-connection:"):
                continue
            out.append(line)
        out.append(b"\r\n")
        up_writer.write(b"".join(out))
        await up_writer.drain()
        await relay(reader, writer, up_reader, up_writer)
    except Exception:
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def main():
    server = await asyncio.start_server(handle, "0.0.0.0", 3128)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
)PY";

}  // namespace tarn_engine::sandbox::egress
