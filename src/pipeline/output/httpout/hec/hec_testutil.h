// Test helpers of the HEC output package: batches of given records and
// collector answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::hec::testing {

// A root batch of records with these payloads (partition "p").
inline std::shared_ptr<httpout::Batch> batchOf(const std::vector<std::string>& payloads,
                                               std::string partition = "p") {
  std::vector<httpout::Record> records;
  for (const auto& p : payloads) {
    httpout::Record r;
    r.Payload = p;
    records.push_back(std::move(r));
  }
  return httpout::NewBatch(std::move(partition), 0, std::move(records), 0);
}

// Records with these top-level indexes ("" for none).
inline std::shared_ptr<httpout::Batch> batchOfIndexes(const std::vector<std::string>& indexes) {
  std::vector<std::string> payloads;
  int i = 0;
  for (const auto& idx : indexes) {
    std::string rec = R"({"event":"e)" + std::to_string(i++) + R"(")";
    if (!idx.empty()) rec += R"(,"index":")" + idx + R"(")";
    rec += R"(,"host":"h"})";
    payloads.push_back(rec);
  }
  return batchOf(payloads);
}

inline httpout::Response answer(int status, std::string body) {
  httpout::Response r;
  r.StatusCode = status;
  r.Body = std::move(body);
  return r;
}

}  // namespace quorvand::pipeline::output::httpout::hec::testing
