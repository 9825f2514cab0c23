"""Whether each address of the JSON list on standard input may be a connector's
peer: every IPv4 address outside the refused networks, and IPv6 addresses of
global unicast (2000::/3) outside the refused networks. Writes a JSON list of
booleans, one per address."""
import ipaddress
import json
import sys

REFUSED_V4 = [ipaddress.ip_network(n) for n in (
    "0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "224.0.0.0/3", "100.64.0.0/10", "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/16", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24")]
GLOBAL_V6 = ipaddress.ip_network("2000::/3")
REFUSED_V6 = [ipaddress.ip_network(n) for n in ("2002::/16", "2001::/23", "2001:db8::/32", "3fff::/20")]


def public(text):
    address = ipaddress.ip_address(text)
    if address.version == 4:
        return not any(address in n for n in REFUSED_V4)
    return address in GLOBAL_V6 and not any(address in n for n in REFUSED_V6)


print(json.dumps([public(a) for a in json.load(sys.stdin)]))
