// Test helpers of the Elasticsearch engine-output package: batches of bulk
// records and bulk answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::esbulk::testing {

// The bulk record of a document with this message.
inline std::string record(const std::string& message) {
  return "{\"create\":{}}\n{\"@timestamp\":\"2024-05-06T07:08:09.12Z\",\"message\":\"" + message + "\"}\n";
}

// A root batch of records with these messages.
inline std::shared_ptr<httpout::Batch> batchOf(const std::vector<std::string>& messages,
                                               std::string partition = "logs-a") {
  std::vector<httpout::Record> records;
  for (const auto& m : messages) {
    httpout::Record r;
    r.Payload = record(m);
    records.push_back(std::move(r));
  }
  return httpout::NewBatch(std::move(partition), 0, std::move(records), 0);
}

// A 200 answer whose items have these statuses (errors true when any is
// 400 or more); failures carry the reason "r<i>".
inline std::string itemsAnswer(const std::vector<int>& statuses) {
  bool errors = false;
  std::string items;
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) items += ",";
    items += "{\"create\":{\"status\":" + std::to_string(statuses[i]);
    if (statuses[i] >= 400) {
      errors = true;
      items += ",\"error\":{\"type\":\"t\",\"reason\":\"r" + std::to_string(i) + "\"}";
    }
    items += "}}";
  }
  return std::string("{\"took\":12,\"errors\":") + (errors ? "true" : "false") + ",\"items\":[" + items + "]}";
}

inline httpout::Response answer(int status, std::string body, bool truncated = false) {
  httpout::Response r;
  r.StatusCode = status;
  r.Body = std::move(body);
  r.BodyTruncated = truncated;
  return r;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk::testing
