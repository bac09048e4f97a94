// The one road by which the page calls a command: the desktop window's bridge when it
// is there, otherwise POST /api/<name> to the background instance's web server.

export type Args = Record<string, unknown>;

export interface Bridge {
  invoke(name: string, args: Args): Promise<unknown>;
}

export interface Transport {
  bridge?: Bridge;
  fetch: typeof fetch;
}

function defaultTransport(): Transport {
  const w = globalThis as unknown as { korvexBridge?: Bridge };
  return { bridge: w.korvexBridge, fetch: globalThis.fetch.bind(globalThis) };
}

/** A failure carries the command's own failure text. */
export class CommandError extends Error {}

function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/** Calls `name`; resolves to the reply value, rejects with a CommandError. */
export async function invoke(name: string, args?: Args, transport: Transport = defaultTransport()): Promise<unknown> {
  if (transport.bridge) {
    try {
      return await transport.bridge.invoke(name, args ?? {});
    } catch (e) {
      throw new CommandError(failureText(e));
    }
  }
  let res: Response;
  try {
    res = await transport.fetch('/api/' + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: args ? JSON.stringify(args) : '{}',
    });
  } catch (e) {
    throw new CommandError(failureText(e));
  }
  const body = await res.text();
  if (!res.ok) throw new CommandError(body !== '' ? body : 'HTTP ' + res.status);
  try {
    return JSON.parse(body);
  } catch {
    return body;
  }
}

/** A reply that should hold JSON: text is parsed, a value is taken as it is. */
export function readJson(reply: unknown): unknown {
  if (typeof reply !== 'string') return reply;
  return JSON.parse(reply);
}

/** Like readJson, but unreadable text gives undefined. */
export function tryJson(reply: unknown): unknown {
  try {
    return readJson(reply);
  } catch {
    return undefined;
  }
}

/** An array unchanged, a text holding a JSON array parsed, anything else empty. */
export function asList(reply: unknown): unknown[] {
  const v = tryJson(reply);
  return Array.isArray(v) ? v : [];
}

export function isTrue(reply: unknown): boolean {
  return reply === true || reply === 'true';
}

export function errorText(e: unknown): string {
  return failureText(e);
}
