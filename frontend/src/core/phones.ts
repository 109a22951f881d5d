import {
  command,
  type BridgeStatus,
  type PairedDevice,
  type PairingBundle,
  type PairingConfirmation,
} from "./commands";
import { seedFrom } from "./events";

// Every answer of the link's commands is its status now: the store's "bridge_status:changed" holds it.
const seeded = (call: Promise<unknown>): Promise<BridgeStatus> =>
  seedFrom("bridge_status:changed", call as Promise<BridgeStatus>);

/** The phone link, pairing by QR code and the paired phones. */
export const phones = {
  status: (): Promise<BridgeStatus> => seeded(command("bridge_status", {})),
  start: (): Promise<BridgeStatus> => seeded(command("start_bridge", {})),
  stop: (): Promise<BridgeStatus> => seeded(command("stop_bridge", {})),
  /** Starts the link if needed; the old code stops working. */
  newCode: (): Promise<PairingBundle> => command("generate_pairing_qr", {}),
  cancelPairing: (): Promise<null> => command("cancel_pairing", {}),
  /** The phone that paired over the link, after the user compared the fingerprints. */
  confirm: (deviceId: string): Promise<PairingConfirmation> =>
    command("confirm_pairing", { deviceId, initiatorMessageB64: "" }),
  /** The fingerprints differ: the phone is removed and its key blocked. */
  reject: (deviceId: string): Promise<null> => command("abort_pairing", { deviceId }),
  list: (): Promise<PairedDevice[]> => command("list_paired_devices", {}),
  rename: (deviceId: string, newName: string): Promise<null> => command("rename_paired_peer", { deviceId, newName }),
  remove: (id: string): Promise<null> => command("remove_paired_device", { id }),
  forgetAll: (): Promise<null> => command("reset_paired_devices", {}),
  blocked: (): Promise<string[]> => command("list_revoked_peers", {}),
  unblock: (fingerprint: string): Promise<boolean> => command("unrevoke_peer", { fingerprint }),
};
