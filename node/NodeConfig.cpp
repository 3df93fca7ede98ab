// The node's settings and its subnode files, read once when the main configuration loads.

#include "node/TNode.h"

#include "config/ValueLimits.h"

namespace fs = std::filesystem;

// Copies the settings into members, then loads the subnodes, builds the registration info and
// configures the utility server. CreateHubLink must have run before, because the message limit is
// set on its client. A relative node-dir is joined to the configuration's folder: "subnodes" with
// "/etc/node/main.json" gives "/etc/node/subnodes".
void TNode::OnConfigLoaded(const fs::path& path)
{
  hubAddress = GetConfig(JsonPath("server-hub")).asString();
  nodeDir = GetConfig(JsonPath("node-dir")).asString();
  description = GetConfig(JsonPath("description")).asString();
  publicAddress = GetConfig(JsonPath("public-address")).asString();

  relayedClientsMax = GetConfig(JsonPath("max-relayed-clients")).asUInt64();
  relayedRequestsMax = GetConfig(JsonPath("max-relayed-requests")).asUInt64();
  subnodeMessageBytesMax = GetConfig(JsonPath("max-subnode-message-bytes")).asUInt64();
  relayedAnswerBytesMax = GetConfig(JsonPath("max-relayed-answer-bytes")).asUInt64();
  // SendMessage hands this bound to the backlog with every message it queues for the hub.
  hubUnsentBytesMax = GetConfig(JsonPath("max-hub-unsent-bytes")).asUInt64();
  subnodeUnsentBytesMax = GetConfig(JsonPath("max-subnode-unsent-bytes")).asUInt64();
  allSubnodesUnsentBytesMax = GetConfig(JsonPath("max-all-subnodes-unsent-bytes")).asUInt64();
  subnodeUnsent.SetBounds(subnodeUnsentBytesMax, allSubnodesUnsentBytesMax);
  SetHubMessageBytesMax(GetConfig(JsonPath("max-hub-message-bytes")).asUInt64());

  SpawnWorkers(GetConfig(JsonPath("async-workers")).asUInt64());

  // Relative to the main file's folder; a main file given as a bare name leaves it relative
  // to the working directory.
  if (!nodeDir.has_root_directory()) nodeDir = path.parent_path() / nodeDir;

  // A missing directory means no subnodes; any other failure to examine it fails the start.
  if (fs::status(nodeDir).type() != fs::file_type::not_found) {
    // Held for the whole load, so AnnounceSubNodes, which takes the shared lock, can't walk a
    // half-filled table.
    ScopedLock lock(endpoints);
    LoadSubNodes_AssumesLocked(*endpoints);
  }

  // RegisterAtHub posts this object as its request body, so it has to be complete before the node
  // first links.
  info = Json::Value(Json::objectValue);
  info["name"] = hostName;
  info["desc"] = description;
  info["address"] = publicAddress;
  Json::Value version(Json::objectValue);
  version["major"] = NodeVersionMajor;
  version["minor"] = NodeVersionMinor;
  version["revision"] = NodeVersionRevision;
  info["version"] = version;

  TUtilityHttp::FLimits utilityLimits;
  utilityLimits.bodyBytesMax = GetConfig(JsonPath("utility-body-bytes")).asUInt64();
  utilityLimits.connectionsMax = GetConfig(JsonPath("utility-connections")).asUInt64();
  utilityLimits.connectionsPerAddressMax = GetConfig(JsonPath("utility-connections-per-address")).asUInt64();
  utilityServer.Configure(GetConfig(JsonPath("utility-host")).asString(),
                          static_cast<int>(GetConfig(JsonPath("utility-port")).asInt64()), utilityLimits);
}

// Reads each regular file in nodeDir as one subnode and adds it to the table under its name. The
// caller holds the lock on endpoints. A file that fails to load or repeats a name is logged and
// skipped, so it doesn't keep the others out.
void TNode::LoadSubNodes_AssumesLocked(EndpointMap& table)
{
  // One document serves all the files in turn, so each endpoint takes its values out before the
  // next load.
  TConfiguration document(SubNodeConfigSchema());
  for (const fs::directory_entry& entry : fs::directory_iterator(nodeDir)) {
    // Follows symbolic links; anything that is not a regular file is left alone.
    std::error_code typeError;
    // With the error code, a file whose type can't be read counts as not regular and is skipped
    // instead of throwing.
    if (!entry.is_regular_file(typeError)) continue;

    const std::string file = entry.path().string();
    try {
      document.LoadConfiguration(entry.path(), ESchemaScopeType::Uncommented);
    } catch (const ConfigError& e) {
      Log(logs::EVerbosity::Warning, "Config of subnode %s is invalid: %s", file.c_str(), e.what());
      continue;
    } catch (const SchemaError& e) {
      Log(logs::EVerbosity::Warning, "Config of subnode %s is invalid: %s", file.c_str(), e.what());
      continue;
    }

    serverhub::ChildEndpointInfo endpoint;
    endpoint.name = document.GetConfig(JsonPath("name")).asString();
    endpoint.group = document.GetConfig(JsonPath("group")).asString();
    endpoint.ip = document.GetConfig(JsonPath("ip")).asString();
    endpoint.port = static_cast<uint32_t>(document.GetConfig(JsonPath("port")).asUInt64());
    // Read as a number, where any nonzero value means TLS; tls-verify below is read as a boolean.
    endpoint.secure = document.GetConfig(JsonPath("secure")).asUInt() != 0;
    endpoint.externalPort = static_cast<uint32_t>(document.GetConfig(JsonPath("external-port")).asUInt64());
    endpoint.pingUri = document.GetConfig(JsonPath("ping-uri")).asString();
    endpoint.tlsVerify = document.GetConfig(JsonPath("tls-verify")).asBool();
    endpoint.tlsCaFile = document.GetConfig(JsonPath("tls-ca-file")).asString();
    endpoint.id = serverhub::SubNodeId(endpoint.name);

    // Copied first because the endpoint is moved into the emplace call, and the log lines below
    // still need these values, even when the name turns out to be taken.
    const std::string name = endpoint.name;
    const uint32_t port = endpoint.port;
    const uint32_t externalPort = endpoint.externalPort;
    const bool secure = endpoint.secure;
    const bool tlsVerify = endpoint.tlsVerify;
    const std::string tlsCaFile = endpoint.tlsCaFile;
    // emplace leaves an existing entry as it is, so the first file read with a name wins.
    // Directory iteration has no specified order, so which of two duplicates that is can't be
    // relied on.
    if (!table.emplace(name, std::move(endpoint)).second) {
      Log(logs::EVerbosity::Warning, "Config of subnode %s has duplicate name '%s'", file.c_str(), name.c_str());
      continue;
    }
    Log(logs::EVerbosity::Important, "Subnode %s on port %d loaded successfully.", name.c_str(), int(port));
    if (!tlsCaFile.empty() && !tlsVerify)
      Log(logs::EVerbosity::Warning, "Subnode %s names a tls-ca-file, which is not used while tls-verify is off",
          name.c_str());
    // An external port of 0 means that none is configured.
    const bool external = externalPort != 0;
    // Warns in both directions: an external port without TLS, and TLS without an external port.
    // With secure 1 and external-port 0, secure is true and external false, so the warning is
    // logged. The subnode stays in the table either way.
    if (secure != external) {
      Log(logs::EVerbosity::Warning,
          "Attention!! Subnode %s %s an external port configured (which implies that it %s publicly visible), but is "
          "%s TLS!",
          name.c_str(), external ? "has" : "does not have", external ? "is" : "is not", secure ? "using" : "not using");
    }
  }
}
