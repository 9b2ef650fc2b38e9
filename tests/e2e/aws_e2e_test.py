"""End-to-end tests of the agent's AWS side: the real binary against moto (signatures
checked) and a small local instance-metadata service, with the standard AWS variables
pointing at them. Nothing leaves loopback.
"""

import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest

import e2e_test
from e2e_test import AGENT, HOST_ID, wait_for
from peers import missing_peer

MOTO_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../cloud/aws/moto_peer.py")
IDENTITY = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "../fixtures/aws/instance_identity_document.json")


class Moto:
    """moto_peer.py: moto with signatures checked, seeded, its keys and instance id."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, MOTO_PEER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline() or "{}")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class Imds:
    """IMDSv2 on loopback: a token from PUT /latest/api/token, GETs must carry it."""

    def __init__(self, instance_id, region):
        with open(IDENTITY) as f:
            doc = json.load(f)
        doc.update({"instanceId": instance_id, "region": region})
        self.paths = {
            "/latest/meta-data/instance-id": instance_id,
            "/latest/dynamic/instance-identity/document": json.dumps(doc),
            "/latest/meta-data/iam/info": json.dumps({
                "Code": "Success", "LastUpdated": "2016-11-19T16:32:11Z",
                "InstanceProfileArn": "arn:aws:iam::123456789012:instance-profile/hux-agent",
                "InstanceProfileId": "AIPAABCDEFGHIJKLMN123"}),
        }
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b""):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_PUT(self):
                ok = self.path == "/latest/api/token" and \
                    self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
                self.reply(200 if ok else 400, b"e2e-imds-token" if ok else b"")

            def do_GET(self):
                if self.headers.get("X-aws-ec2-metadata-token") != "e2e-imds-token":
                    self.reply(401)
                elif self.path in stub.paths:
                    self.reply(200, stub.paths[self.path].encode())
                else:
                    self.reply(404)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.endpoint = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()


class AwsAgentTest(e2e_test.AgentTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.moto = Moto()
        if "endpoint" not in cls.moto.info:
            cls.moto.stop()
            missing_peer("moto[server] with pip for " + sys.executable,
                         "moto server cannot be started")

    @classmethod
    def tearDownClass(cls):
        cls.moto.stop()

    def setUp(self):
        super().setUp()
        self.aws_env = {
            "AWS_ENDPOINT_URL": self.moto.info["endpoint"],
            "AWS_ACCESS_KEY_ID": self.moto.info["key"],
            "AWS_SECRET_ACCESS_KEY": self.moto.info["secret"],
            "AWS_REGION": self.moto.info["region"],
        }
        self.imds = None

    def tearDown(self):
        super().tearDown()
        if self.imds:
            self.imds.stop()

    def env(self):
        env = super().env()
        for k in list(env):
            if k.startswith("AWS_") and k not in ("AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                                  "AWS_ENDPOINT_URL"):
                env.pop(k)
        env.update(self.aws_env)
        if self.imds:
            env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = self.imds.endpoint
        return env

    def without_token(self, *extra):
        return [a for a in self.args(*extra) if not a.startswith("--api-token")]

    def test_options_from_the_parameter_store(self):
        env = self.env()
        env["HUX_MAX_PROCESSES"] = "11"
        agent = subprocess.Popen(self.without_token("--log-type=stderr",
                                                    "--parameter-store-prefix=/hux/a,/hux/b"),
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        self.procs.append(agent)
        svc = self.service
        self.assertTrue(wait_for(lambda: svc.find("POST", "/events", "Agent Startup"), 15),
                        "no startup event")
        checkin = svc.find("POST", "/hosts/%d/agents/hux-os-metrics/checkin" % HOST_ID)
        self.assertEqual(checkin["headers"].get("Authorization"), "Bearer from-store-a",
                         "the token of the earlier prefix, decrypted")
        report = [r for r in svc.requests if r["method"] == "PUT" and "/config" in r["path"]]
        elems = json.loads(report[0]["body"])["Elems"]
        self.assertEqual(elems["log-level"]["value"], "6")
        self.assertEqual(elems["log-level"]["source"], "awsps")
        self.assertEqual(elems["max-processes"]["value"], "11", "the environment wins")
        self.assertEqual(elems["max-processes"]["source"], "environ")
        self.assertEqual(elems["parameter-store-prefix"]["source"], "cmdline")
        self.assertEqual(self.stop_agent(agent)[0], 0)
        out = agent.stderr.read()
        self.assertNotIn(self.moto.info["secret"], out)
        self.assertNotIn(b"from-store-a", report[0]["body"])

        # A store that refuses the keys ends start-up, naming the store and the cause.
        self.aws_env["AWS_SECRET_ACCESS_KEY"] = "wrong-secret-for-e2e"
        p = subprocess.run(self.without_token("--log-type=stderr",
                                              "--parameter-store-prefix=/hux/a"),
                           env=self.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 1, p.stderr[-2000:])
        self.assertIn("parameter store /hux/a/: ", p.stderr)
        self.assertNotIn("wrong-secret-for-e2e", p.stderr + p.stdout)

    def test_on_an_ec2_instance(self):
        self.imds = Imds(self.moto.info["instance"], self.moto.info["region"])
        agent = self.start("--log-type=stderr", "--enable-cloudwatch=true",
                           "--enable-cloud-tags", "--tags-sync-mode=mirror")
        listener = self.listener

        def credit_seconds():
            seconds = {}
            for o in listener.observations():
                if len(o) == 5 and o[2].startswith("aws.aws_ec2.cpu_credit_"):
                    seconds.setdefault(o[1], set()).add(o[2])
            return [s for s, names in seconds.items() if len(names) == 8]
        self.assertTrue(wait_for(lambda: len(credit_seconds()) >= 3, 20),
                        "no credit metrics every second")
        names = {o[2]: o[3] for o in listener.observations() if len(o) == 5}
        self.assertEqual(float(names["aws.aws_ec2.cpu_credit_usage.sum"]), 0.5)
        self.assertEqual(float(names["aws.aws_ec2.cpu_credit_balance.max"]), 144)

        variables = wait_for(lambda: self.service.find("PUT", "/hosts/%d/variables" % HOST_ID), 15)
        self.assertTrue(variables, "no variables report")
        body = json.loads(variables["body"])
        self.assertEqual(body.get("awsEc2InstanceType"), "t2.micro")
        self.assertEqual(body.get("awsEc2InstanceRegion"), self.moto.info["region"])
        self.assertEqual(body.get("awsEc2InstanceAccount"), "123456789012")
        self.assertEqual(self.stop_agent(agent)[0], 0)
        out = agent.stderr.read()
        self.assertIn("EC2 metrics: <CPUCreditBalance> <CPUCreditUsage> CPUUtilization", out)
        self.assertIn("tag team=ops group skipped", out)
        self.assertNotIn("EC2/RDS tags failed", out)
        self.assertNotIn(self.moto.info["secret"], out)

    def test_outside_ec2(self):
        # The metadata endpoint of the base environment is a closed loopback port.
        agent = self.start("--log-type=stderr", "--enable-cloudwatch=true", "--enable-cloud-tags")
        started = time.monotonic()
        variables = wait_for(lambda: self.service.find("PUT", "/hosts/%d/variables" % HOST_ID), 20)
        self.assertTrue(variables, "no variables report")
        self.assertLess(time.monotonic() - started, 15)
        body = json.loads(variables["body"])
        self.assertFalse([k for k in body if k.startswith("awsEc2")])
        self.assertEqual(self.stop_agent(agent)[0], 0)
        out = agent.stderr.read()
        self.assertEqual(out.count("EC2 GetInstanceIdentity failed: EC2 metadata not available "
                                   "or agent not running within an EC2 instance"), 2, out)
        self.assertIn("Env diagnostics: AWS_*_KEY set", out)
        self.assertNotIn(self.moto.info["secret"], out)


# The base class's own tests run in e2e_test; only the AWS ones run here.
for _name in dir(e2e_test.AgentTest):
    if _name.startswith("test_") and _name not in AwsAgentTest.__dict__:
        setattr(AwsAgentTest, _name, None)


if __name__ == "__main__":
    unittest.main()
