// The window's copy of the backend's state, made again only when the
// backend's revision moved: an idle frame copies nothing, and a burst of
// changes costs one copy per frame at most.
#include <utility>

#include "ui/pages.hpp"

namespace tavo::app::ui {

void refresh_views(const Backend& backend, PageViews& views) {
  // Taken before copying: a change made during the copy moves the revision
  // past this one, and the next frame copies again.
  const std::uint64_t revision = backend.revision();
  if (revision == views.revision) return;
  views.revision = revision;
  // Assigned in place: the strings and lists keep their storage, so a long
  // transfer list is not allocated afresh on every change.
  backend.with_state([&](const AppState& s) { views.state = s; });
  views.settings = backend.settings().snapshot();
  // Each device's preferences from the copy just taken, not a lookup each.
  views.devices.clear();
  for (DeviceRow& row : backend.list_devices()) {
    const DevicePref pref = device_pref(views.settings, row.peer.id);
    views.devices.push_back(DeviceItem{std::move(row), pref});
  }
  sort_devices(views.devices);
  views.offers.clear();
  for (const TransferInfo& t : views.state.transfers) {
    if (is_incoming_offer(t)) views.offers.push_back(t);
  }
}

}  // namespace tavo::app::ui
