// What the chat panel sends where: orders and portfolio actions to the agent,
// everything else to the AI chat.
const AGENT_WORDS = ['buy', 'sell', 'rotate', 'panic', 'run once', 'scan'];

export type Route = 'agent_execute' | 'chat_ai';

export function routeOf(text: string): Route {
  const lower = text.toLowerCase();
  return AGENT_WORDS.some((w) => lower.includes(w)) ? 'agent_execute' : 'chat_ai';
}
