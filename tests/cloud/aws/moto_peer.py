#!/usr/bin/env python3
"""A loopback moto server with signature checking on, seeded for the AWS tests.

    moto_peer.py            prints one JSON line {"endpoint", "key", "secret", "instance"},
                            then serves until its standard input closes.

Signatures are checked because moto is started with INITIAL_NO_AUTH_ACTION_COUNT: the first
three actions (create a user, its key and its policy) go unauthenticated, everything after
must be signed with that key. The seed: parameters under /hux/a/ (more than one page) and
/hux/b/, an EC2 instance with tags, and CPU credit data points for it.
"""

import datetime
import json
import os
import socket
import subprocess
import sys
import time

REGION = "us-east-1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(port):
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3", MOTO_ALLOW_NONEXISTENT_REGION="1")
    for k in list(env):
        if k.startswith("AWS_") or k.endswith("_PROXY") or k.endswith("_proxy"):
            env.pop(k)
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p",
                             str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                return None
            time.sleep(0.05)
    proc.kill()
    return None


def seed(endpoint):
    import boto3
    anon = dict(endpoint_url=endpoint, region_name=REGION, aws_access_key_id="bootstrap",
                aws_secret_access_key="bootstrap")
    iam = boto3.client("iam", **anon)
    iam.create_user(UserName="hux")
    key = iam.create_access_key(UserName="hux")["AccessKey"]
    iam.put_user_policy(UserName="hux", PolicyName="all", PolicyDocument=json.dumps({
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    auth = dict(endpoint_url=endpoint, region_name=REGION,
                aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    ssm = boto3.client("ssm", **auth)
    # 12 parameters under /hux/a/: more than one page of the service's default 10.
    for i in range(10):
        ssm.put_parameter(Name="/hux/a/extra-%02d" % i, Value=str(i), Type="String")
    ssm.put_parameter(Name="/hux/a/log-level", Value="6", Type="String")
    ssm.put_parameter(Name="/hux/a/api-token", Value="from-store-a", Type="SecureString")
    ssm.put_parameter(Name="/hux/a/sub/max-processes", Value="7", Type="String")
    ssm.put_parameter(Name="/hux/b/api-token", Value="from-store-b", Type="String")
    ssm.put_parameter(Name="/hux/b/max-processes", Value="9", Type="String")

    ec2 = boto3.client("ec2", **auth)
    image = ec2.describe_images()["Images"][0]["ImageId"]
    inst = ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1, InstanceType="t3.micro")
    instance = inst["Instances"][0]["InstanceId"]
    ec2.create_tags(Resources=[instance], Tags=[
        {"Key": "Name", "Value": "web-01"}, {"Key": "env", "Value": "prod"},
        {"Key": "team", "Value": "ops group"}])

    cw = boto3.client("cloudwatch", **auth)
    now = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
    dims = [{"Name": "InstanceId", "Value": instance}]
    for minutes_ago, balance, usage in ((3, 140.0, 0.25), (1, 144.0, 0.5)):
        ts = now - datetime.timedelta(minutes=minutes_ago)
        cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
            {"MetricName": "CPUCreditBalance", "Dimensions": dims, "Timestamp": ts,
             "Value": balance},
            {"MetricName": "CPUCreditUsage", "Dimensions": dims, "Timestamp": ts,
             "Value": usage}])
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
        {"MetricName": "CPUUtilization", "Dimensions": dims, "Value": 3.0}])
    return key, instance


def main():
    port = free_port()
    proc = start(port)
    if proc is None:
        print(json.dumps({"error": "moto server did not start"}), flush=True)
        return 1
    try:
        endpoint = "http://127.0.0.1:%d" % port
        key, instance = seed(endpoint)
        print(json.dumps({"endpoint": endpoint, "key": key["AccessKeyId"],
                          "secret": key["SecretAccessKey"], "instance": instance,
                          "region": REGION}), flush=True)
        sys.stdin.read()
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
