#include "ps/sibling_agents.h"

namespace hux::ps {

const std::vector<std::string>& SiblingAgentNames() {
  static const std::vector<std::string> names = {
      "hux-supervisor",    "hux-aggregator",    "hux-os-metrics",    "hux-docdb-control",
      "hux-docdb-metrics", "hux-docdb-query",   "hux-dump",          "hux-es-metrics",
      "hux-es-query",      "hux-mongo-metrics", "hux-mongo-query",   "hux-mssql-metrics",
      "hux-mysql-metrics", "hux-mysql-query",   "hux-pgsql-metrics", "hux-pgsql-query",
      "hux-proc",          "hux-redis-metrics", "hux-redis-query",   "hux-vitess-metrics",
  };
  return names;
}

}  // namespace hux::ps
