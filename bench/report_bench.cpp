// SPDX-License-Identifier: Apache-2.0
// Builds one app's audit report from a data directory, as the submission
// bundle does, so bench/report-scaling.sh can time it and measure its memory.
// usage: pb-report-bench DATA_DIR APP_ID OUT_DIR

#include <cstdio>
#include <string>

#include "router/apps/registry.hpp"
#include "router/audit/report.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR APP_ID OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dataDir = argv[1];
  const std::string appID = argv[2];
  const std::string outDir = argv[3];
  pb::Registry registry(dataDir + "/apps");
  registry.load();
  const pb::ReportSources sources{
      .registry = registry, .routerVersion = "bench", .gwidSetting = "BENCH"};
  if (auto s = pb::generateAuditReportFiles(sources, appID, outDir + "/report.html",
                                            outDir + "/report.json");
      !s) {
    std::fprintf(stderr, "report: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
