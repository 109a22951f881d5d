import type { QuorvaIpcBridge } from "../ipc";

type Answer = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Stands in for the object the desktop shell injects. Commands answer from
 * `answers` (a value resolves, a thrown value or a rejected promise rejects);
 * a command without an answer rejects as the shell does.
 */
export class FakeBridge implements QuorvaIpcBridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, Answer>();
  handlers = new Map<string, Set<(p: unknown) => void>>();
  unlistenCount = 0;

  answer(cmd: string, fn: Answer | unknown): this {
    this.answers.set(cmd, typeof fn === "function" ? (fn as Answer) : () => fn);
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const a = this.answers.get(cmd);
    if (!a) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(a(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (p: unknown) => void): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      this.unlistenCount++;
      set.delete(handler);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  install(): this {
    window.__QUORVA_IPC__ = this;
    return this;
  }
}

/** Lets pending promise callbacks run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}
