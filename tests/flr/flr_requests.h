// Recovery requests as the management server sends them, and a reader of the statuses that
// answer one: intermediate ones (listing pages, zip parts, raw file data) and the final one.
#pragma once

#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "support/mgmt_client.h"

namespace flr_test {

// Builds protobuf requests for mounting, listing, searching and downloading, and runs one against
// a server on a given port. Each builder fills a fresh message from its arguments and returns it
// by value, with no state shared between calls. The result goes to Serve, which opens its own
// client, sends the request and collects the statuses into an Exchange until a final one or an
// error.
struct Labeled {
  std::string id;
  std::string label;
};

// The caller picks the type here, while the other builders fix theirs. Zero flags stay unset, and
// an empty target list still yields a hint that carries the portal.
inline PrimaryProtocol::Request MountRequest(const std::string& id, uint32_t type,
                                             const std::string& portal,
                                             const std::vector<std::string>& targets,
                                             uint32_t flags = 0) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(type);
  if (flags) r.set_flags(flags);
  auto* hint = r.mutable_flr_request()->mutable_iscsi_hint();
  hint->set_portal(portal);
  for (const auto& t : targets) hint->add_iqns(t);
  return r;
}

inline PrimaryProtocol::Request ListRequest(const std::string& id, const std::string& portal,
                                            const std::string& target, const std::string& partition,
                                            const std::string& path, bool sort) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(89);
  // Sorting travels as flag value 1; without it the flags field stays unset.
  if (sort) r.set_flags(1);
  auto* list = r.mutable_flr_request()->mutable_list();
  list->set_portal(portal);
  list->set_iqn(target);
  list->set_device(partition);
  if (!path.empty()) list->set_path(path);
  return r;
}

// All partitions go under a single location for the one target, so a search across two targets
// cannot be built here. An empty partition list leaves that location with its target alone.
inline PrimaryProtocol::Request SearchRequest(const std::string& id, const std::string& portal,
                                              const Labeled& target,
                                              const std::vector<Labeled>& partitions,
                                              const std::string& path, const std::string& query,
                                              uint32_t limit) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(90);
  r.set_flags(1);
  auto* search = r.mutable_flr_request()->mutable_search();
  search->set_portal(portal);
  search->set_query(query);
  search->set_max_results(limit);
  auto* location = search->add_locations();
  location->mutable_labeled_item()->set_id(target.id);
  location->mutable_labeled_item()->set_label(target.label);
  for (const auto& p : partitions) {
    auto* item = location->add_partitions();
    item->set_id(p.id);
    item->set_label(p.label);
  }
  // An empty path is left out of the message instead of being sent as an empty string.
  if (!path.empty()) location->set_path(path);
  return r;
}

struct DownloadLocation {
  Labeled target;
  Labeled partition;
  std::vector<std::string> paths;
  // Sent as strip_levels, even when it is 0.
  uint32_t mode = 0;
};

inline PrimaryProtocol::Request DownloadRequest(const std::string& id, const std::string& portal,
                                                const std::vector<DownloadLocation>& locations,
                                                bool raw, const std::string& comment = "") {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(94);
  auto* download = r.mutable_flr_request()->mutable_download();
  download->set_portal(portal);
  if (!comment.empty()) download->set_comment(comment);
  if (raw) download->set_raw(true);
  for (const auto& l : locations) {
    auto* location = download->add_locations();
    location->mutable_labeled_item()->set_id(l.target.id);
    location->mutable_labeled_item()->set_label(l.target.label);
    location->mutable_partition()->set_id(l.partition.id);
    location->mutable_partition()->set_label(l.partition.label);
    for (const auto& p : l.paths) location->add_paths(p);
    location->set_strip_levels(l.mode);
  }
  return r;
}

// Every status of one request up to the final one (state other than 1 and 2).
struct Exchange {
  // A failed connect or send lands here too, and then steps is empty and final keeps its defaults.
  uint32_t rc = 0;                             // 0, or the read code that ended it early
  std::vector<PrimaryProtocol::Status> steps;  // statuses before the final one
  PrimaryProtocol::Status final;
  std::string payload;  // zip bytes of the steps, in order
};

inline Exchange Serve(uint16_t port, const PrimaryProtocol::Request& request,
                      int timeoutMs = 60000) {
  Exchange out;
  mgmt::Client client;
  mgmt::ClientOptions options;
  options.port = port;
  options.timeoutMs = timeoutMs;
  out.rc = client.Connect(options);
  if (out.rc == 0) out.rc = client.Send(request);
  // Skipped when connecting or sending failed. The loop has no limit of its own: it ends on a
  // final status or a non-zero read code, and steps read before such a code are kept.
  while (out.rc == 0) {
    PrimaryProtocol::Status status;
    out.rc = client.ReadStatus(&status);
    if (out.rc != 0) break;
    if (status.state() == PrimaryProtocol::STATE_IN_PROGRESS ||
        status.state() == PrimaryProtocol::STATE_ACCEPTED) {
      // Steps without a payload add nothing: "ab", none, "cd" and then a final status give three
      // steps and the payload "abcd". A payload on the final status stays in final and is not
      // appended.
      if (status.has_payload()) out.payload += status.payload();
      out.steps.push_back(status);
      continue;
    }
    out.final = status;
    break;
  }
  return out;
}

}  // namespace flr_test
