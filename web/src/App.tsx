import { useDashboard } from './state';
import { Activity, BottomTabs, ChartArea, ControlBar, Header, MarketsColumn, NoticeBar, Signals, Summary, TickerTape } from './views/Trading';
import { SettingsPanel } from './views/Settings';
import { ChatPanel } from './views/Chat';
import { HelpCenter } from './views/Help';
import { Community } from './views/Community';
import { Wizard } from './views/Wizard';

export function App() {
  const d = useDashboard();
  const side = d.overlay === 'settings' || d.overlay === 'chat';
  return (
    <div class="app">
      <NoticeBar d={d} />
      <Header d={d} />
      {/* The side panels open below the header, so the header and the notice bar stay in reach. */}
      <div class="stage">
        <ControlBar d={d} />
        <TickerTape d={d} />
        <main class="columns">
          <MarketsColumn d={d} />
          <div class="middle">
            <ChartArea d={d} />
            <div class="lower">
              <BottomTabs d={d} />
              <Summary d={d} />
            </div>
          </div>
          <div class="rightcol">
            <Signals d={d} />
            <Activity d={d} />
          </div>
        </main>
        {side && <div class="backdrop" data-testid="backdrop" onClick={() => d.openOverlay(null)} />}
        <div class={'overlay-panel' + (d.overlay === 'settings' ? ' open' : '')}>{d.overlay === 'settings' && <SettingsPanel d={d} />}</div>
        <div class={'overlay-panel' + (d.overlay === 'chat' ? ' open' : '')}>{d.overlay === 'chat' && <ChatPanel d={d} />}</div>
      </div>
      {d.overlay === 'help' && <HelpCenter d={d} />}
      {d.overlay === 'community' && <Community d={d} />}
      {d.wizardOpen && <Wizard key={d.wizardRun} d={d} />}
    </div>
  );
}
