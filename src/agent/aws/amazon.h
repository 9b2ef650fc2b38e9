#pragma once

// The EC2 side of the agent: who this instance is (instance metadata), where the AWS keys
// would come from (a diagnosis for the logs), and the CPU credit metrics of the instance from
// CloudWatch fed into the sample stream once a minute.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/aws/aws_host_info.h"
#include "checkin/state.h"
#include "cloud/aws/cloudwatch.h"
#include "cloud/aws/environment.h"
#include "cloud/aws/imds.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "telemetry/sample.h"

namespace hux::aws {

// The instance identity document; the region asked separately when the document has none.
// Outside EC2 the error is "EC2 metadata not available or agent not running within an EC2
// instance", within the metadata client's limits (5 s at most). Logs to env.stdlog.
runtime::Result<InstanceIdentityDocument> GetInstanceIdentity(Environment& env);

// One line on where the AWS keys would come from; reports presence only, never a value.
// With nothing else configured it points AWS_SHARED_CREDENTIALS_FILE at root's credentials
// file (through env.setenv) so the chain reads it.
std::string ExamineEnvVars(Environment& env);

// "aws" + "AWS/EC2" + "CPUCreditBalance" -> aws.aws_ec2.cpu_credit_balance.
std::string CwToHUXMetricName(const std::string& prefix, const std::string& ns,
                              const std::string& metricName);

// Newest first; a point without time stamp counts as the zero time.
void SortByLatestCWPoint(std::vector<Datapoint>& points);

using HostInfoQueue = runtime::Channel<host::AWSHostInfo>;
using SampleQueue = runtime::Channel<telemetry::Sample>;

// Reads the CPU credit metrics of this instance from CloudWatch: the first fetch at the
// first tick, then once a minute at a host-specific second, with the last points sent
// again, freshly stamped, on every tick between fetches. Sends the identity summary once on
// `identity` and always closes it. Returns when the ticks end or on a failure it cannot
// get past (each logged to env.stdlog).
void MonitorEC2(SampleQueue& out, HostInfoQueue& identity, std::uint64_t hostId,
                polytick::TickChannel& ticks, checkin::State& state, Environment& env);

}  // namespace hux::aws
