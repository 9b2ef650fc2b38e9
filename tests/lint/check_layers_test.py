"""The layer check on small graphs and trees: each case and whether the check must fail."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/lint/check_layers.py")

BASE = [
    ("hux_runtime", "STATIC_LIBRARY", "src/runtime", ""),
    ("hux_net", "STATIC_LIBRARY", "src/net", "hux_runtime"),
    ("hux_polytick", "STATIC_LIBRARY", "src/polytick", "hux_runtime"),
    ("hux_cloud_aws", "STATIC_LIBRARY", "src/cloud/aws", "hux_net;$<LINK_ONLY:OpenSSL::Crypto>"),
    ("hux_agent_aws", "STATIC_LIBRARY", "src/agent/aws", "hux_cloud_aws;hux_polytick"),
    ("hux_agent_options", "STATIC_LIBRARY", "src/agent/options", "hux_runtime"),
    ("hux-os-metrics", "EXECUTABLE", "src/agent", "hux_agent_aws;hux_agent_options"),
    ("hux-tool", "EXECUTABLE", "tools/hux-tool", "hux_net"),
    ("hux_agent_aws_test", "EXECUTABLE", "tests/agent/aws", "hux_agent_aws"),
]


def run_check(rows, files=None):
    with tempfile.TemporaryDirectory() as root:
        graph = os.path.join(root, "graph.txt")
        with open(graph, "w", encoding="utf-8") as f:
            f.writelines("\t".join(r) + "\n" for r in rows)
        args = [sys.executable, CHECK, graph]
        if files is not None:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            args.append(root)
        p = subprocess.run(args, capture_output=True, text=True)
        return p.returncode, p.stdout


def with_deps(name, deps):
    return [(n, k, f, deps if n == name else d) for n, k, f, d in BASE]


class LayerCheckTest(unittest.TestCase):
    CASES = [
        ("the agent on top, tests linking anything", BASE, None, 0, "none below the agent"),
        ("a tool linking the agent's options",
         with_deps("hux-tool", "hux_net;hux_agent_options"), None,
         1, "hux-tool (tools/hux-tool) links the agent's hux_agent_options"),
        # reached through another library, and privately: still a link of the agent
        ("a subsystem reaching the agent through a private link",
         with_deps("hux_net", "hux_runtime;$<LINK_ONLY:hux_agent_options>"), None,
         1, "hux_cloud_aws (src/cloud/aws) links the agent's hux_agent_options: "
            "hux_cloud_aws -> hux_net -> hux_agent_options"),
        ("a cloud client linking the ticker",
         with_deps("hux_cloud_aws", "hux_net;hux_polytick"), None,
         1, "hux_cloud_aws (src/cloud/aws) links the agent's machinery hux_polytick"),
        ("two libraries linking each other",
         with_deps("hux_runtime", "hux_net"), None,
         1, "link cycle: hux_net -> hux_runtime -> hux_net"),
        ("a tool including an agent header",
         BASE, {"tools/hux-tool/main.cpp": '#include "agent/options/identity.h"\n'},
         1, 'tools/hux-tool/main.cpp:1: includes the agent\'s "agent/options/identity.h"'),
        ("a cloud client including a check-in header",
         BASE, {"src/cloud/aws/ec2.h": '#pragma once\n#include "checkin/state.h"\n'},
         1, 'src/cloud/aws/ec2.h:2: includes the agent\'s machinery "checkin/state.h"'),
        ("the agent's own files include what they like",
         BASE, {"src/agent/aws/amazon.h": '#include "checkin/state.h"\n#include "agent/x.h"\n'},
         0, "none below the agent"),
    ]

    def test_cases(self):
        for name, rows, files, want_rc, want_text in self.CASES:
            with self.subTest(name):
                rc, out = run_check(rows, files)
                self.assertEqual(rc, want_rc, out)
                self.assertIn(want_text, out)


if __name__ == "__main__":
    unittest.main()
