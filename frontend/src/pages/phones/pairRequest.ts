// "Pair another device" from the tray: the Phones page opens its pairing dialog once it shows, whether it
// was already open or is mounted by the navigation.
let requested = false;
const listeners = new Set<() => void>();

export function requestPairing(): void {
  requested = true;
  for (const l of [...listeners]) l();
}

/** True once per request. */
export function takePairingRequest(): boolean {
  const was = requested;
  requested = false;
  return was;
}

export function onPairingRequest(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
