// The style block the script adds at run time: the web font (optional: without the
// network the system font stands in) and the page's shared classes.
export const RUNTIME_STYLE = `
@import url('https://fonts.googleapis.com/css2?family=Inter:wght@400;600;700&display=swap');
body, button, input, select, textarea { font-family: 'Inter', system-ui, -apple-system, 'Segoe UI', sans-serif; }
@keyframes tape { from { transform: translateX(0); } to { transform: translateX(-50%); } }
.tape-track { display: inline-flex; white-space: nowrap; animation: tape 120s linear infinite; }
.tape-track:hover { animation-play-state: paused; }
@keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.25; } }
.pdot { display: inline-block; width: 7px; height: 7px; border-radius: 50%; background: #00c076; margin-right: 5px; animation: pulse 1.4s infinite; }
.pdot.d2 { animation-delay: 0.2s; } .pdot.d3 { animation-delay: 0.4s; }
.overlay-panel { position: absolute; top: 0; right: 0; bottom: 0; width: 440px; background: #0b0f17; border-left: 1px solid #1e2530;
  transform: translateX(100%); transition: transform 0.28s ease; z-index: 40; overflow-y: auto; }
.overlay-panel.open { transform: translateX(0); }
.bubble-user { align-self: flex-end; background: #007aff; color: #fff; border-radius: 12px 12px 2px 12px; padding: 8px 10px; max-width: 80%; }
.bubble-ai { align-self: flex-start; background: #161c27; border-radius: 12px 12px 12px 2px; padding: 8px 10px; max-width: 85%; }
.tab-btn { background: transparent; color: #848e9c; border: 0; border-bottom: 2px solid transparent; padding: 6px 10px; cursor: pointer; }
.tab-btn.active { color: #eaecef; border-bottom-color: #f7a600; }
.sec-head { font-size: 11px; text-transform: uppercase; letter-spacing: 0.06em; color: #848e9c; font-weight: 600; margin: 8px 0 4px; }
.btn { background: #1e2530; color: #eaecef; border: 1px solid #2a3240; border-radius: 4px; padding: 5px 10px; cursor: pointer; font-size: 12px; }
.btn:disabled { opacity: 0.45; cursor: default; }
.btn-green { background: #00c076; border-color: #00c076; color: #000; }
.btn-red { background: #e84040; border-color: #e84040; color: #fff; }
.btn-blue { background: #007aff; border-color: #007aff; color: #fff; }
.btn-amber { background: #f7a600; border-color: #f7a600; color: #000; }
.trow { cursor: pointer; } .trow:hover { background: #121824; }
`;
