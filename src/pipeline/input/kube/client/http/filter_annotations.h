// FilterAnnotations: the agent's own annotations of an object, which are
// all it parses or compares of them.
//
//   client::StringMap mine = http::FilterAnnotations(pod.annotations, cfg.AnnotationsSubdomain);
//
// Kept are keys that start with "quorvand.example/" (with a subdomain:
// "<subdomain>.quorvand.example/" instead), with "quorvand.quorvand.example/",
// and the keys "kubernetes.io/config.hash" and "kubernetes.io/config.mirror"
// (which together tell the mirror pod of a static pod). A pure function.
#pragma once

#include <string_view>

#include "pipeline/input/kube/client/intern.h"

namespace quorvand::pipeline::input::kube::client::http {

client::StringMap FilterAnnotations(const client::StringMap& annotations, std::string_view subdomain);

}  // namespace quorvand::pipeline::input::kube::client::http
