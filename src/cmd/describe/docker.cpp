// The Docker path: the first container of the engine's listing with the
// name asked for.
#include <fmt/format.h>

#include "cmd/describe/describe.h"
#include "configuration/configuration.h"
#include "core/httpx/header.h"
#include "core/jsonx/lookup.h"
#include "environment/docker/docker.h"
#include "pipeline/input/docker/client/client.h"

namespace quorvand::cmd::describe {

// Lists the containers through the engine client, parses the annotations of the match and renders
// its definition followed by its problems. A failed client or a failed listing is returned as an
// error, except that a partial listing is still searched.
core::Result<std::string> describeCmd::docker() const {
  namespace dclient = pipeline::input::docker::client;
  auto client = environment::docker::InitDockerClient(*conf, true);
  if (!client) return core::Fail(client.error());

  dclient::ContainerList containers;
  std::optional<core::Error> partial;
  if (auto listed = (*client)->GetContainers(); listed) {
    containers = std::move(*listed);
  } else if (core::Is(listed.error(), dclient::ErrPartialListing)) {
    // The containers that were listed travel inside the error as its detail. The error itself is
    // kept and matters only if the search below finds nothing, so a match in a partial listing
    // counts as full success.
    if (const auto* detail = core::As<dclient::PartialList>(listed.error())) containers = detail->Containers;
    partial = listed.error();
  } else {
    return core::Fail(core::Error::WrapPrefix("failed to get containers. ", listed.error()));
  }

  const std::string_view wanted = core::httpx::TrimSpace(containerName);
  for (const auto& c : containers) {
    // Null entries are skipped. Case is ignored, and only the requested name is trimmed, so " Web
    // " matches a container named "web".
    if (!c || !core::jsonx::EqualFold(c->Name, wanted)) continue;
    pipeline::input::Result r = pipeline::input::Parse({.Subject = c->Name,
                                                        .Annotations = c->Annotations,
                                                        .AnnotationSources = {},
                                                        .AnnotationsSubdomain = c->AnnotationsSubdomain,
                                                        .SkipVerify = false,
                                                        .Namespace = "",
                                                        .CrossNamespaceUserOutputs = false});
    std::string out = fmt::format("\napplied annotations for {}:\n\n", c->Name);
    // operator[] adds a default definition when the parser produced none under the empty name, so
    // there is something to render.
    out += describeDefinition(r, r.Definitions[""], "", nullptr);
    out += problemsBlock(r);
    return out;
  }
  // With a partial listing the name may belong to a container that was left out, so the message
  // says so and wraps the listing error instead of claiming that the container does not exist.
  if (partial)
    return core::Fail(core::Error::Wrap(
        fmt::format("container {} is not among the containers that could be described. {}", containerName,
                    partial->Message()),
        *partial));
  return core::Fail(fmt::format("container is not found {}", containerName));
}

}  // namespace quorvand::cmd::describe
