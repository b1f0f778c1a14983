// The one implementation of ClientResponse, and the response steps of Do
// (internal to core/httpx).
#pragma once

#include <atomic>
#include <memory>

#include "core/httpx/pools.h"
#include "core/httpx/response.h"
#include "core/httpx/secrets.h"

namespace quorvand::core::httpx {

class response final : public ClientResponse {
 public:
  explicit response(Response raw);
  ~response() override { (void)Close(); }

  Result<void> BodyBuffer() override;
  Result<void> BodyBuffer(const BodyRoom& room) override;
  Result<std::string> BodyBytes() override;
  Result<std::pair<std::string, bool>> BodyBytesUpTo(int64_t limit) override;
  Result<void> BodyCopy(const std::function<Result<void>(std::string_view)>& w) override;
  Result<void> BodyDiscard() override;
  Result<void> BodyJSON(nlohmann::json& value) override;
  Reader* BodyReader() override { return reader_; }
  Result<void> BodyXML(pugi::xml_document& doc) override;
  Result<void> Close() override;
  bool HasContentType(std::string_view media_type) const override;
  bool IsJSON() const override;
  bool IsStatusCode4xx() const override;
  bool IsStatusCode5xx() const override;
  const Response& Raw() const override { return raw_; }
  bool StatusOk() const override;

  Response raw_;
  Reader* reader_ = nullptr;
  std::unique_ptr<PooledGzipReader> gzip_;
  std::unique_ptr<Reader> prefix_;
  std::unique_ptr<BytesReader> memory_;
  bool buffered_ = false;
  std::atomic<bool> closed_{false};
  // The secret values of the request this answers (secrets.h).
  std::shared_ptr<const Secrets> secrets_;
};

// Wraps a transport answer: a "gzip" (exactly) Content-Encoding is read
// through a pooled decompressor.
std::unique_ptr<response> wrapResponse(Response raw);
// The error of a non-2xx answer, with at most 65536 bytes of its body;
// closes the response.
Error buildResponseError(response& r);

}  // namespace quorvand::core::httpx
