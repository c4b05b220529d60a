#pragma once
// Chooses where the camera registry is kept from the command line: memory
// only, a SQLite file (-db) or an etcd cluster (-etcd).
#include <memory>

#include "app/settings.hpp"
#include "util/error.hpp"

namespace camrelay {

class IpcManage;
class PathRegistry;

class RegistrySetup {
public:
    virtual ~RegistrySetup() = default;
    // Attaches the backend to the relay's registry and brings back the
    // cameras it holds; called once, with the workers of reg running.
    // `paths` is where the relay publishes (a cluster serves there the
    // cameras that other relays pull).
    virtual void Start(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths) = 0;
};

// Opens the registry's store before anything is served. An error is for
// the operator, and the relay does not start.
Result<std::unique_ptr<RegistrySetup>> OpenRegistry(const ServiceSettings& s);

}  // namespace camrelay
