import { describe, expect, it } from 'vitest';
import { routeOf } from './routing';

describe('chat routing', () => {
  it.each([
    ['What should I buy?', 'agent_execute'],
    ['RUN ONCE', 'agent_execute'],
    ['sell 10 SOL', 'agent_execute'],
    ['Rotate strongest', 'agent_execute'],
    ['panic!', 'agent_execute'],
    ['scan the market', 'agent_execute'],
    ['Show portfolio', 'chat_ai'],
    ['Stop bot', 'chat_ai'],
    ['run it once', 'chat_ai'],
    ['how is the market', 'chat_ai'],
  ])('%s goes to %s', (text, route) => {
    expect(routeOf(text)).toBe(route);
  });
});
