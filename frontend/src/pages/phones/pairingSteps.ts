import { reasonSentence } from "../../core";

/** Where the pairing dialog is. A waiting step may carry a passing notice shown under the code. */
export type Step =
  | { kind: "loading" }
  | { kind: "waiting"; notice?: string }
  | { kind: "found" }
  | { kind: "compare"; deviceId: string; fingerprint: string }
  | { kind: "done" }
  | { kind: "failed"; message: string };

export const TURNED_AWAY = "A connection that couldn't pair was turned away. This code still works.";

/**
 * The dialog's step after a "pairing:failed". The core reports every connection it turns away while a code
 * is shown, and anyone on the network can open one: such a refusal is a passing notice while the code is
 * still valid, and nothing that arrives after a phone has paired replaces its fingerprint comparison (see
 * afterComparedPhoneLeft for a phone that did not stay). The dialog's own cancel and reject set their steps
 * themselves.
 */
export function afterPairingFailed(step: Step, reason: string, codeValid: boolean): Step {
  if (step.kind === "done" || step.kind === "compare") return step;
  if (reason === "handshake_failed" && codeValid) {
    if (step.kind === "waiting" || step.kind === "found") return { kind: "waiting", notice: TURNED_AWAY };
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
  if (codeValid) return { kind: "waiting", notice: TURNED_AWAY };
  return { kind: "failed", message: reasonSentence(reason) };
}
