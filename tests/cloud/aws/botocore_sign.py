#!/usr/bin/env python3
"""Signs one request with botocore's SigV4Auth at a frozen time; the reference our signer
is checked against. Input (stdin, JSON): method, url, headers [[name, value]], body, key,
secret, token, region, service, time (YYYYMMDDTHHMMSSZ). Output: the Authorization value."""

import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

r = json.load(sys.stdin)
frozen = datetime.datetime.strptime(r["time"], "%Y%m%dT%H%M%SZ")
botocore.auth.get_current_datetime = lambda *a, **k: frozen
req = AWSRequest(method=r["method"], url=r["url"], data=r["body"].encode(),
                 headers=dict(r["headers"]))
creds = Credentials(r["key"], r["secret"], r["token"] or None)
botocore.auth.SigV4Auth(creds, r["service"], r["region"]).add_auth(req)
print(req.headers["Authorization"])
