import { useState } from 'preact/hooks';
import type { Dash } from '../state';
import { PRESETS } from '../lib/strategy';
import { localTime } from '../lib/format';
import { useScrollEnd } from './Trading';

const CHIPS = ['Run once', 'Rotate strongest', 'Show portfolio', 'What should I buy?', 'Sell all', 'Stop bot'];

export function ChatPanel({ d }: { d: Dash }) {
  const [text, setText] = useState('');
  const list = useScrollEnd(d.chat, d.chatWaiting);
  const send = async () => {
    const t = text;
    if (!t.trim() || d.chatWaiting) return;
    setText('');
    await d.sendChat(t);
  };
  return (
    <div class="panel-body chat" data-testid="chat-panel">
      <div class="row between">
        <div><h2>💬 AI Trader</h2><div class="dim small">Live context · OKX US · Direct orders</div></div>
        <button class="btn" onClick={() => d.openOverlay(null)}>✕</button>
      </div>
      <div class="row wrap gap">
        {PRESETS.map((p) => (
          <button key={p.id} class={'btn mini' + (d.preset === p.id ? ' btn-blue' : '')} onClick={() => d.setPreset(p.id)}>{p.name}</button>
        ))}
      </div>
      <div class="messages" ref={list}>
        {d.chat.map((m, i) => (
          <div key={i} class={m.role === 'user' ? 'bubble-user' : 'bubble-ai'} data-testid={'msg-' + m.role}>
            <div class="pre">{m.text}</div>
            <div class="dim small">{localTime(m.ts)}</div>
          </div>
        ))}
        {d.chatWaiting && <div class="bubble-ai dots"><span class="pdot" /><span class="pdot d2" /><span class="pdot d3" /></div>}
      </div>
      <div class="row wrap gap">
        {CHIPS.map((c) => <button key={c} class="btn mini" onClick={() => setText(c)}>{c}</button>)}
      </div>
      <div class="row gap">
        <textarea class="field grow" rows={2} placeholder="Type a command or question… (Enter to send)" value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); } }} />
        <button class="btn btn-blue" disabled={d.chatWaiting || !text.trim()} onClick={send}>{d.chatWaiting ? '…' : '↑'}</button>
      </div>
    </div>
  );
}
