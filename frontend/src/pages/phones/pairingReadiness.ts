import type { BridgeStatus } from "../../core";

/** Why a phone can't pair now and what to do about it. */
export interface PairingBlock {
  why: string;
  fix: string;
  /** Set when the keyring stands in the way: what the Blocked keys card says in place of its list. */
  blockedKeys?: string;
}

const BLOCKS: Record<string, PairingBlock> = {
  keyring_locked: {
    why: "The system keyring is locked, so this computer can't keep a phone's pairing.",
    fix: "Unlock the keyring (sign in again, or unlock it in your desktop's Passwords and Keys), then restart Quorva.",
    blockedKeys: "Blocked keys can't be read while the keyring is locked.",
  },
  keyring_unavailable: {
    why: "The system keyring couldn't be read, so this computer can't keep a phone's pairing.",
    fix: "Check that your desktop's keyring service is running and unlocked, then restart Quorva.",
    blockedKeys: "Blocked keys can't be read while the keyring can't be reached.",
  },
  link_failed: {
    why: "The phone link couldn't start, so a phone can't reach this computer.",
    fix: "Choose another port or bind address in Settings, Phones, then press Start on the Phone link card.",
  },
};

const NOTICES: Record<string, PairingBlock> = {
  keyring_missing: {
    why: "Your desktop has no default keyring yet, so a phone paired now must pair again after this computer restarts.",
    fix: "Create a keyring in your desktop's Passwords and Keys app (Seahorse) and set it as the default, then restart Quorva.",
  },
};

const UNKNOWN: PairingBlock = {
  why: "A phone can't pair with this computer right now.",
  fix: "Restart Quorva and try again.",
};

/**
 * What stands in the way of pairing, or nothing when a code can work. The core's readiness decides; a
 * failed link counts even before the core's next answer says so.
 */
export function pairingBlock(status: BridgeStatus | undefined): PairingBlock | undefined {
  if (!status) return undefined;
  const readiness = status.pairing;
  if (readiness && !readiness.available) return BLOCKS[readiness.reason ?? ""] ?? UNKNOWN;
  if (status.state === "failed") return BLOCKS.link_failed;
  return undefined;
}

/**
 * The keyring's part of pairingBlock: while it stands in the way, no phone can connect even though the
 * link runs.
 */
export function keyringBlock(status: BridgeStatus | undefined): PairingBlock | undefined {
  const block = pairingBlock(status);
  return block?.blockedKeys ? block : undefined;
}

/** What limits a pairing that can work (it won't survive a restart), and how to lift it; nothing otherwise. */
export function pairingNotice(status: BridgeStatus | undefined): PairingBlock | undefined {
  const notice = status?.pairing?.notice;
  return notice ? NOTICES[notice] : undefined;
}
