import { reasonSentence } from "../../core";

/** Where the pairing dialog is. A waiting step may carry why the last phone found didn't pair. */
export type Step =
  | { kind: "loading" }
  | { kind: "waiting"; notice?: string }
  | { kind: "found" }
  | { kind: "compare"; deviceId: string; fingerprint: string }
  | { kind: "done" }
  | { kind: "failed"; message: string };

export const FOUND_PHONE_FAILED = "The phone that was found couldn't finish pairing. This code still works: scan it again.";

/**
 * The dialog's step after a "pairing:failed". The core reports a failure only for a connection it answered
 * with the code's key (the phone it said was found): while the code is still valid the dialog waits for a
 * phone again and says why, and nothing that arrives after a phone has paired replaces its fingerprint
 * comparison (see afterComparedPhoneLeft for a phone that did not stay). The dialog's own cancel and reject
 * set their steps themselves.
 */
export function afterPairingFailed(step: Step, reason: string, codeValid: boolean): Step {
  if (step.kind === "done" || step.kind === "compare") return step;
  if (reason === "handshake_failed" && codeValid) {
    if (step.kind === "waiting" || step.kind === "found") return { kind: "waiting", notice: FOUND_PHONE_FAILED };
    if (step.kind === "loading") return step;
  }
  return { kind: "failed", message: reasonSentence(reason) };
}

/**
 * The step once the phone being compared is no longer paired: the core took it back because it never
 * proved the code (a stranger that only knew the desktop's key gets that far) and offers the code again
 * while it is valid.
 */
export function afterComparedPhoneLeft(reason: string, codeValid: boolean): Step {
  if (codeValid) return { kind: "waiting", notice: FOUND_PHONE_FAILED };
  return { kind: "failed", message: reasonSentence(reason) };
}
