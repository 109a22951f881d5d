import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../App";
import { resetBootForTests } from "../../boot";
import { resetEventStoreForTests } from "../../core/events";
import { syncFromLocation } from "../../router";
import { FakeBridge, flush } from "../../test/fakeBridge";

function start() {
  window.history.replaceState(null, "", "/");
  syncFromLocation();
  resetBootForTests();
  resetEventStoreForTests();
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  const bridge = new FakeBridge()
    .answer("app_version", "0.1.0-alpha.1")
    .answer("get_locale", "en")
    .answer("set_general_settings", null)
    .answer("bridge_status", { state: "idle", peer_display_name: null, peers: [] })
    .answer("get_settings", { backend_port: 11434, bridge_bind_address: null })
    .answer("list_paired_devices", [])
    .answer("list_revoked_peers", [])
    .answer("generate_pairing_qr", { payload: "eyJwb3J0Ijo1fQ", expires_at_unix: Date.now() / 1000 + 60, ttl_seconds: 60, fingerprint: "1A:2B:3C:4D" })
    .answer("cancel_pairing", null)
    .install();
  render(<App />);
  return bridge;
}

describe("the tray and the rail", () => {
  beforeEach(() => vi.restoreAllMocks());

  it("'Pair another device' opens Phones with a new code", async () => {
    const bridge = start();
    await act(flush);
    await act(async () => {
      bridge.emit("tray:pair_another_device", null);
      await flush();
    });
    expect(window.location.pathname).toBe("/phones");
    expect(screen.getByRole("dialog", { name: "Pair a phone" })).toBeTruthy();
    expect(bridge.commands()).toContain("generate_pairing_qr");
  });

  it("marks Phones in the rail while a phone is connected", async () => {
    const bridge = start();
    await act(flush);
    expect(screen.queryByRole("status", { name: "Phone connected" })).toBeNull();
    await act(async () => {
      bridge.emit("bridge_status:changed", { state: "connected", peer_display_name: "A", peers: [{ device_id: "a", display_name: "A", opened_at: 1 }] });
      await flush();
    });
    expect(screen.getByRole("status", { name: "Phone connected" })).toBeTruthy();
    await act(async () => {
      bridge.emit("bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
      await flush();
    });
    expect(screen.queryByRole("status", { name: "Phone connected" })).toBeNull();
  });

  it("after a reload with a phone connected, shows the dot from the link's status before any event", async () => {
    const bridge = start();
    bridge.answer("bridge_status", {
      state: "connected",
      peer_display_name: "A",
      peers: [{ device_id: "a", display_name: "A", opened_at: 1 }],
    });
    await act(flush);
    // The core sends "bridge_status:changed" only on change: none comes after a reload.
    expect(bridge.commands()).toContain("bridge_status");
    expect(screen.getByRole("status", { name: "Phone connected" })).toBeTruthy();
  });
});
