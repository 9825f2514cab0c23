# Reads a JSON array of config.toml texts on stdin and writes, for each, the
# MCP servers tomllib finds under "mcp_servers", in the fields the engine's
# reader keeps (secrets reduced to names and a flag), or null when the text is
# not TOML.
import json
import sys
import tomllib


def server(name, table):
    s = {"name": name, "args": [], "env_names": [], "url": None, "command": None,
         "has_secrets": False, "disabled": False}
    if not isinstance(table, dict):
        return s
    if isinstance(table.get("url"), str):
        s["url"] = table["url"]
    if isinstance(table.get("command"), str):
        s["command"] = table["command"]
    if isinstance(table.get("args"), list):
        s["args"] = [a for a in table["args"] if isinstance(a, str)]
    env = table.get("env")
    if isinstance(env, dict) and env:
        s["env_names"] = list(env)
        s["has_secrets"] = True
    if isinstance(table.get("enabled"), bool):
        s["disabled"] = not table["enabled"]
    if "bearer_token" in table or "bearer_token_env_var" in table:
        s["has_secrets"] = True
    for key in ("http_headers", "env_http_headers"):
        if isinstance(table.get(key), dict) and table[key]:
            s["has_secrets"] = True
    return s


out = []
for text in json.load(sys.stdin):
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError:
        out.append(None)
        continue
    servers = doc.get("mcp_servers", {})
    out.append([server(k, v) for k, v in servers.items()] if isinstance(servers, dict) else [])
json.dump(out, sys.stdout)
