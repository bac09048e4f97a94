import { render } from 'preact';
import { App } from './App';
import { RUNTIME_STYLE } from './runtimeStyle';
import './style.css';

const style = document.createElement('style');
style.textContent = RUNTIME_STYLE;
document.head.appendChild(style);

render(<App />, document.getElementById('root')!);
