// The multi-line and partial-line join settings of the container-log
// pipelines, the same for Docker and Kubernetes: the rules of the
// [pipe.join::<name>] sections, [pipe.join]'s pattern and limits (each limit
// left out taking the host inputs' default, joinLimits), and the limits of
// the partial-line join when [pipe.join] is absent or disabled (those of the
// file pipelines' own partial join: [general] fileInputMaxIOWait for the
// interval and the wait, fileInputLineMaxSize for the size). Without limits
// a join lets every piece out on its own.
//
//   containerJoin(conf, factoryConfig.Stages);
//   factoryConfig.Stages.JoinPartialEvents = files.JoinPartialEvents;
#pragma once

#include "configuration/configuration.h"
#include "pipeline/watcher/factories/containerlogs/pipeline.h"

namespace quorvand::environment {

// Sets the rules, JoinMultiLineEvents, the EventPattern settings and the
// Partial limits of `stages`; leaves everything else as it is.
void containerJoin(const configuration::Configuration& conf,
                   pipeline::watcher::factories::containerlogs::Pipeline& stages);

}  // namespace quorvand::environment
