// Cancellation for the calls that wait: an AbortSignal of the caller's and a
// timeout, as one signal. A timeout aborts with a DOMException "TimeoutError",
// like AbortSignal.timeout().

/**
 * { signal, done } for options { signal, timeoutMs }: `signal` is null when
 * neither is given; call `done()` once the call has settled, so that neither
 * the caller's signal nor the timer keeps a reference to it.
 */
export function cancellation(options = {}) {
  const { signal, timeoutMs } = options ?? {};
  if (!signal && timeoutMs === undefined) return { signal: null, done: () => {} };
  const controller = new AbortController();
  const abort = () => controller.abort(signal.reason);
  let timer = null;
  if (signal) {
    if (signal.aborted) abort();
    else signal.addEventListener("abort", abort, { once: true });
  }
  if (timeoutMs !== undefined && !controller.signal.aborted) {
    timer = setTimeout(() => controller.abort(
      new DOMException(`no result within ${timeoutMs} ms`, "TimeoutError")), timeoutMs);
  }
  const done = () => {
    clearTimeout(timer);
    signal?.removeEventListener("abort", abort);
  };
  return { signal: controller.signal, done };
}

/** Calls `onAbort(reason)` when `signal` fires (at once if it has); returns the undo. */
export function whenAborted(signal, onAbort) {
  if (!signal) return () => {};
  if (signal.aborted) { onAbort(signal.reason); return () => {}; }
  const listener = () => onAbort(signal.reason);
  signal.addEventListener("abort", listener, { once: true });
  return () => signal.removeEventListener("abort", listener);
}
