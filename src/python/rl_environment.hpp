// The Python classes of the RL environments: RLEnvironment, MultiAssetRLEnvironment, RewardType.
#pragma once

#include "python/py_class.hpp"

#include "rl/multi_asset_environment.hpp"
#include "rl/rewards.hpp"
#include "rl/rl_environment.hpp"

namespace zentho::py {

template <>
struct PythonClass<rl::RLEnvironment> {
    static constexpr const char* name = "RLEnvironment";
    static void define(ClassDef<rl::RLEnvironment>& definition);
};

template <>
struct PythonClass<rl::MultiAssetRLEnvironment> {
    static constexpr const char* name = "MultiAssetRLEnvironment";
    static void define(ClassDef<rl::MultiAssetRLEnvironment>& definition);
};

template <>
struct PythonClass<rl::RewardType> {
    static constexpr const char* name = "RewardType";
    static void define(ClassDef<rl::RewardType>& definition);
};

}  // namespace zentho::py
