// The edges the worker's handlers run on: the club database through the
// record operations of models (on dbx::ClubDB), notices through
// kafka::SendMessage, log entries through ali::SendLog, and the brand and
// notice topic from the configuration getters, read afresh per call.
#pragma once

#include "internal/handler/kafkagame/edges.h"

namespace kafkagame::process {

// The process's edges; made on first use and never destroyed. Each call
// goes to the process-wide handle as it is then (set or not).
const Edges& ProcessEdges();

}  // namespace kafkagame::process
