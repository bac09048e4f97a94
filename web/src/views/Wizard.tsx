import { useState } from 'preact/hooks';
import type { Dash } from '../state';
import { errorText, invoke, readJson } from '../lib/api';
import { money } from '../lib/format';
import { WIZARD_STRATEGIES } from '../lib/strategy';

const OKX_SIGNUP = 'https://www.okx.com/join';

/** What the connection test really proved, shown on the verify step. */
interface Proof {
  equity: number;
}

export function Wizard({ d }: { d: Dash }) {
  const [step, setStep] = useState(1);
  const [answered, setAnswered] = useState(false);
  const [signupOpened, setSignupOpened] = useState(false);
  const [k, setK] = useState({ api_key: '', api_secret: '', passphrase: '' });
  const [showSecret, setShowSecret] = useState(false);
  const [showPass, setShowPass] = useState(false);
  const [testing, setTesting] = useState(false);
  const [okShown, setOkShown] = useState(false);
  const [tested, setTested] = useState(false);
  const [error, setError] = useState('');
  const [proof, setProof] = useState<Proof | null>(null);
  const [strategy, setStrategy] = useState<string | null>(null);
  const [accepted, setAccepted] = useState(false);

  const okx = d.exchanges.find((x) => x.id === 'OKX' || x.name === 'OKX');

  const test = async () => {
    setError('');
    setOkShown(false);
    if (!k.api_key || !k.api_secret || !k.passphrase) {
      setError('Please fill in all API key fields.');
      return;
    }
    setTesting(true);
    try {
      await invoke('save_api_keys', { keys: { ...k } });
      // One signed balance read: the exchange itself accepts or refuses the keys.
      const summary = readJson(await invoke('get_portfolio')) as { total_usd?: unknown } | null;
      const equity = summary && typeof summary.total_usd === 'number' ? summary.total_usd : 0;
      setProof({ equity });
      setOkShown(true);
      setTimeout(() => setTested(true), 1000);
    } catch (e) {
      const text = errorText(e);
      setError(text !== '' ? text : 'Failed to connect. Ensure your IP is whitelisted if applicable.');
    }
    setTesting(false);
  };

  const canNext =
    step === 2 ? answered : step === 3 ? tested : step === 5 ? strategy !== null : step === 6 ? accepted : true;
  const chosen = WIZARD_STRATEGIES.find((s) => s.id === strategy);
  const next = () => (step === 7 ? d.finishWizard(chosen?.preset) : setStep(step + 1));
  const titles: Array<[string, string]> = [
    ['Welcome to Korvex Pro', "Let's get your automated trading environment set up."],
    ['Exchange Connection', 'Korvex Pro requires an exchange account to execute trades.'],
    ['API Key Setup', 'Generate and connect your OKX API keys to enable automated trading.'],
    ['Verify Connection', 'Running system diagnostics...'],
    ['Strategy Selection', 'Choose a baseline strategy to start with. You can change this anytime.'],
    ['Risk Acknowledgment', 'Please read carefully before proceeding.'],
    ["You're all set!", 'Korvex Pro is ready to launch.'],
  ];
  const nextLabel = step === 1 ? 'Get Started' : step === 7 ? '🚀 Open Dashboard' : 'Continue';

  return (
    <div class="wizard" data-testid="wizard">
      <div class="wizard-card">
        <div class="progress"><div style={{ width: `${(step / 7) * 100}%` }} /></div>
        <div class="dim small">Step {step} of 7</div>
        <h2>{titles[step - 1][0]}</h2>
        <div class="dim">{titles[step - 1][1]}</div>
        <div class="wizard-body">
          {step === 1 && (
            <div class="center">
              <div class="big">🤖</div>
              <div class="dim">Korvex Pro v2.3.0</div>
              <h3>Your Personal 24/7 AI Trading Engine</h3>
              <p>Connect your exchange account and launch your first automated strategy in a few minutes.</p>
            </div>
          )}
          {step === 2 && (
            <div>
              <div class="sec-head">DO YOU HAVE AN {'OKX'.toUpperCase()} ACCOUNT CURRENTLY?</div>
              <span class="badge amber">★ OFFICIAL REFERRAL PARTNER</span>
              <div class="card trow" onClick={() => { setAnswered(true); setStep(3); }}>
                <b>✅ Yes, I have an OKX account</b>
                <div class="dim small">I'm ready to connect my API keys and start trading.</div>
              </div>
              <div class="card trow" onClick={() => {
                const link = okx?.referral_link;
                window.open(typeof link === 'string' && link.startsWith('https://') ? link : OKX_SIGNUP, '_blank', 'noopener,noreferrer');
                setSignupOpened(true);
              }}>
                <b>🆕 No, I need to create one</b>
                <div class="dim small">Get fee discounts when you sign up through our link.</div>
              </div>
              {signupOpened && (
                <div class="card">
                  <div>We've opened the signup page in your browser.</div>
                  <div class="dim small">Once you've created your account, click Continue below.</div>
                  <button class="btn btn-blue" onClick={() => setAnswered(true)}>Continue</button>
                </div>
              )}
            </div>
          )}
          {step === 3 && (
            <div>
              <div class="sec-head">How to create your API Keys</div>
              <ol class="small">
                <li>Log into your OKX account on okx.com</li>
                <li>Navigate to Profile → API Management</li>
                <li>Click 'Create API Key'</li>
                <li>Set permissions to 'Trade' ONLY — <b class="red-text">⚠️ NEVER enable Withdraw permission</b></li>
                <li>Set IP restriction (optional but recommended)</li>
                <li>Complete verification (email/2FA)</li>
                <li>Copy your API Key, Secret Key, and Passphrase</li>
              </ol>
              <label class="lbl">API Key<input class="field" placeholder="Enter API Key" value={k.api_key} onInput={(e) => setK({ ...k, api_key: (e.target as HTMLInputElement).value })} /></label>
              <label class="lbl">Secret Key
                <span class="row gap"><input class="field grow" type={(showSecret ? 'text' : 'password') as 'text'} placeholder="Enter Secret Key" value={k.api_secret} onInput={(e) => setK({ ...k, api_secret: (e.target as HTMLInputElement).value })} />
                  <button class="btn mini" onClick={() => setShowSecret(!showSecret)}>{showSecret ? 'Hide' : 'Show'}</button></span>
              </label>
              <label class="lbl">Passphrase
                <span class="row gap"><input class="field grow" type={(showPass ? 'text' : 'password') as 'text'} placeholder="Enter Passphrase" value={k.passphrase} onInput={(e) => setK({ ...k, passphrase: (e.target as HTMLInputElement).value })} />
                  <button class="btn mini" onClick={() => setShowPass(!showPass)}>{showPass ? 'Hide' : 'Show'}</button></span>
              </label>
              <button class="btn btn-blue" disabled={testing} onClick={test}>{testing ? 'Testing...' : 'Test Connection'}</button>
              {okShown && <div class="green-text" data-testid="wizard-ok">✅ Connection Successful</div>}
              {error && (
                <div class="card error" data-testid="wizard-error">
                  <b>Connection Failed:</b> <span>{error}</span>
                  <div class="dim small">Tip: Verify your passphrase is correct and IP restrictions are set properly.</div>
                </div>
              )}
              <div class="dim small">🔒 <b>Bank-grade Security</b> Your keys are stored locally on <b>YOUR</b> machine only. Korvex Pro never transmits your keys to any server.</div>
            </div>
          )}
          {step === 4 && (
            <div data-testid="wizard-verify">
              <div class="check-row">✅ API keys stored on this machine</div>
              <div class="check-row">✅ Signed balance read accepted by the exchange</div>
              <div class="check-row">✅ Account equity read: {money(proof?.equity ?? 0)}</div>
              <div class="check-row dim">◎ Trading permission: not checked here; the first order shows it</div>
            </div>
          )}
          {step === 5 && (
            <div>
              {WIZARD_STRATEGIES.map((s) => (
                <div key={s.id} class={'card trow' + (strategy === s.id ? ' chosen' : '')} onClick={() => setStrategy(s.id)}>
                  <div class="row between"><b>{s.name}</b><span style={{ color: s.colour }}>{s.risk} Risk</span></div>
                  <div class="dim small">{s.description}</div>
                </div>
              ))}
            </div>
          )}
          {step === 6 && (
            <div>
              <p>Automated cryptocurrency trading carries a high level of risk and may not be suitable for all investors.</p>
              <p>You could lose some or all of your invested money. Do not invest money you cannot afford to lose, and seek independent financial advice if you have any doubts.</p>
              <p>This software is provided "as is", without warranties of any kind. Past performance does not guarantee future results.</p>
              <label class="check"><input type="checkbox" checked={accepted} onChange={(e) => setAccepted((e.target as HTMLInputElement).checked)} />
                I understand and accept all risks associated with automated trading.</label>
            </div>
          )}
          {step === 7 && (
            <div class="center">
              <div class="big">🎉</div>
              <b>Quick Tips:</b>
              <ul class="left">
                <li>Keep the app running to ensure continuous trading execution.</li>
                <li>Monitor your risk limits in the Settings panel.</li>
                <li>Check the logs if you experience any connection issues.</li>
              </ul>
            </div>
          )}
        </div>
        <div class="row between">
          {step > 1 ? <button class="btn" onClick={() => setStep(step - 1)}>Back</button> : <span />}
          <button class="btn btn-blue" data-testid="wizard-next" disabled={!canNext} onClick={next}>{nextLabel}</button>
        </div>
      </div>
    </div>
  );
}
