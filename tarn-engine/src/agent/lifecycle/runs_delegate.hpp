// The agent's side of RunsDelegate: each report goes to the run lifecycle.
#pragma once
#include <memory>

#include "tarn-engine/src/runs_delegate.hpp"

namespace tarn_engine::agent {

class Runs;

std::unique_ptr<RunsDelegate> runs_delegate(Runs& runs);

}  // namespace tarn_engine::agent
