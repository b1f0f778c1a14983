// Decoding helpers for API objects read by this package (internal: pulls in
// nlohmann/json). Members are found without regard to case
// (jsonx::FindMember); absent and null members leave the default; a member
// of another type fails with "json: cannot unmarshal <type> into <path> of
// type <want>".
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/input/kube/client/node_info.h"
#include "pipeline/input/kube/client/volume_info.h"

namespace quorvand::pipeline::input::kube::client::decode {

// The member, or nullptr when absent or null; an error when it is present
// and not of the wanted kind ("object", "array").
core::Result<const nlohmann::json*> member(const nlohmann::json& obj, std::string_view name, std::string_view path,
                                           nlohmann::json::value_t want);
core::Result<void> text(const nlohmann::json& obj, std::string_view name, std::string_view path, std::string& out);
core::Result<void> boolean(const nlohmann::json& obj, std::string_view name, std::string_view path, bool& out);
core::Result<void> integer(const nlohmann::json& obj, std::string_view name, std::string_view path, int64_t& out);
core::Result<void> textMap(const nlohmann::json& obj, std::string_view name, std::string_view path,
                           std::map<std::string, std::string>& out);
core::Result<void> textList(const nlohmann::json& obj, std::string_view name, std::string_view path,
                            std::vector<std::string>& out);

core::Result<NodeInfo> nodeInfo(const nlohmann::json& doc);
core::Result<ClaimState> claim(const nlohmann::json& doc);
core::Result<VolumeState> persistentVolume(const nlohmann::json& doc);
core::Result<NodeSelector> nodeSelector(const nlohmann::json& doc, std::string_view path);

// Parses a JSON text (lenient: the last repeated member wins).
core::Result<nlohmann::json> parse(std::string_view text);

}  // namespace quorvand::pipeline::input::kube::client::decode
