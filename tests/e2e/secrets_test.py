"""The agent's secrets stay secret: an API token, a proxy password and AWS secret keys planted
in every input (command line, environment, configuration file, proxy URI, the AWS credentials
file) show nowhere the agent writes: its log at the most verbose level, --help in all its
forms, the configuration report and every other request body it sends, error texts and the
report of a fatal exit.
"""

import base64
import json
import os
import signal
import subprocess
import unittest

from e2e_test import HOST_ID, AgentFixture, free_tcp_port, start_daemon, wait_for
from peers import missing_peer

TOKEN = "cnry-tok-7f3a9c21"
PASSWORD = "cnry-pw-51d2e8b0"
AWS_SECRET_ENV = "cnry-aws-env-0b6e4d77"
AWS_SECRET_FILE = "cnry-aws-file-9c1f3a05"
SECRETS = (TOKEN, PASSWORD, AWS_SECRET_ENV, AWS_SECRET_FILE,
           base64.b64encode(("hux:" + PASSWORD).encode()).decode())


class SecretsTest(AgentFixture):
    def setUp(self):
        super().setUp()
        home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(home, ".aws"))
        self.aws_credentials = os.path.join(home, ".aws", "credentials")
        with open(self.aws_credentials, "w") as f:
            f.write("[default]\naws_access_key_id = AKIDCANARYFILE\n"
                    "aws_secret_access_key = %s\n" % AWS_SECRET_FILE)
        self.proxy_port = free_tcp_port()
        conf = os.path.join(self.work, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nConnectPort %d\n"
                    "BasicAuth hux %s\nLogLevel Critical\n"
                    % (self.proxy_port, self.service.port, PASSWORD))
        self.proxy = start_daemon(["tinyproxy", "-d", "-c", conf], self.proxy_port)
        if self.proxy is None:
            missing_peer("tinyproxy", "tinyproxy cannot be started")

    def tearDown(self):
        if getattr(self, "proxy", None) is not None:
            self.proxy.kill()
            self.proxy.wait()
        super().tearDown()

    def proxy_uri(self, password=PASSWORD, port=None):
        return "http://hux:%s@127.0.0.1:%s" % (password, port or self.proxy_port)

    def env(self):
        env = super().env()
        env.update({"AWS_ACCESS_KEY_ID": "AKIDCANARYENV", "AWS_SECRET_ACCESS_KEY": AWS_SECRET_ENV,
                    "AWS_SHARED_CREDENTIALS_FILE": self.aws_credentials,
                    "AWS_EC2_METADATA_DISABLED": "true", "AWS_REGION": "us-east-1"})
        return env

    def secret_args(self, source, proxy_uri=None):
        """Arguments and environment that give the token and the proxy URI through one
        source; the other sources carry the same secrets where the option allows."""
        proxy_uri = proxy_uri or self.proxy_uri()
        args = self.args("--log-level=7", "--enable-cloudwatch=true", "--enable-cloud-tags=true")
        args = [a for a in args if not a.startswith("--api-token")]
        env = self.env()
        # The configuration file always carries them too; it has the lowest precedence.
        conf = os.path.join(self.work, "hux.conf")
        with open(conf, "w") as f:
            json.dump({"api-token": TOKEN, "proxy-uri": proxy_uri}, f)
        args.append("--config-file=" + conf)
        if source == "command line":
            args += ["--api-token=" + TOKEN, "--proxy-uri=" + proxy_uri]
        elif source == "environment":
            env.update({"HUX_API_TOKEN": TOKEN, "HUX_PROXY_URI": proxy_uri})
        return args, env

    def assert_clean(self, where, text):
        for s in SECRETS:
            at = text.find(s)
            if at >= 0:
                self.fail("a secret in %s: ...%s..." % (where, text[max(0, at - 150):at + 60]))

    def outputs(self, proc_out, proc_err):
        return "\n".join([proc_out or "", proc_err or "", self.log_text()])

    def test_help_shows_no_secret(self):
        for flag in ("--help", "--help-secret", "--help-json"):
            with self.subTest(flag):
                args, env = self.secret_args("command line")
                env.update({"HUX_API_TOKEN": TOKEN, "HUX_PROXY_URI": self.proxy_uri()})
                p = subprocess.run(args + [flag], env=env, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                self.assertIn("api-token", p.stdout)
                self.assert_clean(flag, p.stdout + p.stderr)

    def test_running_agent_sends_and_logs_no_secret(self):
        for source in ("command line", "environment", "configuration file"):
            with self.subTest(source):
                self.service.requests.clear()
                args, env = self.secret_args(source)
                agent = subprocess.Popen(args, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                self.procs.append(agent)
                try:
                    self.check_running_agent(agent, source)
                finally:
                    if agent.poll() is None:
                        agent.kill()
                        agent.wait()
                    log = os.path.join(self.work, "log", "hux-os-metrics.log")
                    if os.path.exists(log):
                        os.unlink(log)

    def check_running_agent(self, agent, source):
        svc = self.service
        self.assertTrue(wait_for(lambda: svc.find("POST", "/events", "Agent Startup"), 30),
                        "no startup event through the proxy")
        # The tasks run; the variables report, the last body to go out, comes after 5 ticks.
        self.assertTrue(wait_for(lambda: svc.find("PUT", "/hosts/%d/variables" % HOST_ID), 30),
                        "no variables report")
        report = svc.find("PUT", "/agents/hux-os-metrics/config/current")
        self.assertIsNotNone(report, "no configuration report")
        shown = json.loads(report["body"])["Elems"]["proxy-uri"]
        self.assertIn("xxxxx@127.0.0.1", shown["value"])   # redacted, not left out
        self.assertEqual(svc.find("POST", "/checkin")["headers"].get("Authorization"),
                         "Bearer " + TOKEN, "the token did not come from " + source)
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(10), 0)
        for r in list(svc.requests):
            self.assert_clean("%s %s" % (r["method"], r["path"]),
                              r["path"] + r["body"].decode(errors="replace"))
        out = self.outputs(agent.stdout.read(), agent.stderr.read())
        # The most verbose level was on: lines name their source file.
        self.assertRegex(out, r"checkin\.cpp:\d+: \[DEBUG\]")
        self.assert_clean("the log", out)

    def test_error_texts_and_fatal_exits_show_no_secret(self):
        closed = free_tcp_port()
        cases = [
            # name, source, proxy URI, extra arguments, exit status
            ("bad proxy port", "command line",
             "http://hux:%s@127.0.0.1:x" % PASSWORD, [], 4),
            ("bad proxy escape", "environment",
             "http://hux:%s%%zz@127.0.0.1:1" % PASSWORD, [], 4),
            ("proxy refuses the password", "command line",
             self.proxy_uri(password=PASSWORD + "x"), [], 7),
            ("proxy not listening", "configuration file", self.proxy_uri(port=closed), [], 7),
            ("no aggregator address", "command line", None, ["--aggr-uri="], None),
            # Signed with the AWS secrets, sent to a closed port.
            ("parameter store unreachable", "environment", None,
             ["--parameter-store-prefix=/hux/canary"], 1),
        ]
        for name, source, proxy, extra, status in cases:
            with self.subTest(name):
                args, env = self.secret_args(source, proxy)
                p = subprocess.run(args + extra, env=env, capture_output=True, text=True,
                                   timeout=60)
                if status is not None:
                    self.assertEqual(p.returncode, status, p.stderr[-2000:])
                else:
                    self.assertNotEqual(p.returncode, 0, p.stderr[-2000:])
                self.assert_clean(name, self.outputs(p.stdout, p.stderr))
                log = os.path.join(self.work, "log", "hux-os-metrics.log")
                if os.path.exists(log):
                    os.unlink(log)

    def test_configuration_file_errors_show_no_secret(self):
        cases = [
            ("syntax error after the token", '{"api-token": "%s" "host-id": 1}' % TOKEN),
            ("token of the wrong type", '{"api-token": ["%s"]}' % TOKEN),
            ("unknown option beside it", '{"api-token": "%s", "no-such": "%s"}' % (TOKEN, TOKEN)),
            ("proxy URI of the wrong type", '{"proxy-uri": {"u": "%s"}}' % self.proxy_uri()),
        ]
        for name, text in cases:
            with self.subTest(name):
                conf = os.path.join(self.work, "bad.conf")
                with open(conf, "w") as f:
                    f.write(text)
                args = [a for a in self.args("--log-type=stderr", "--log-level=7")
                        if not a.startswith("--api-token")]
                p = subprocess.Popen(args + ["--config-file=" + conf], env=self.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.procs.append(p)
                try:
                    out, err = p.communicate(timeout=10)
                except subprocess.TimeoutExpired:   # taken as it is: it runs
                    p.send_signal(signal.SIGTERM)
                    out, err = p.communicate(timeout=10)
                self.assert_clean(name, out + err)


if __name__ == "__main__":
    unittest.main()
