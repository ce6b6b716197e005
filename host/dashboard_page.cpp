// The dashboard page: markup, style and script in one document, so it works on a line without internet.
// Every text from the station is set with textContent: identity and error texts come from phones.
// What a person must do comes first: the bar of ports that need someone, then a tile per port whose
// large action word and shape say the same as its colour (for eyes that do not tell the colours apart).
#include <string>

#include "host/http_server.h"

namespace qxhost {

const std::string& DashboardPage() {
  static const std::string kPage = R"QXPAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>qxflash station</title>
<style>
:root{--bg:#111418;--panel:#1d2229;--text:#eef1f5;--dim:#9aa4b2;--ok:#2fb56a;--fail:#ef4444;--run:#3b82f6;--warn:#f5a524;--stop:#a78bfa;--idle:#6b7480;--u:16px}
*{box-sizing:border-box}html,body{margin:0;background:var(--bg);color:var(--text);font:15px/1.3 "DejaVu Sans",system-ui,sans-serif}
header{display:flex;flex-wrap:wrap;gap:4px 22px;align-items:baseline;padding:8px 14px;background:var(--panel);border-bottom:1px solid #2c333d}
header h1{font-size:20px;margin:0 8px 0 0}.kv{color:var(--dim);white-space:nowrap}.kv b{color:var(--text);font-size:19px}
#clock{margin-left:auto;font-variant-numeric:tabular-nums}#conn{font-size:13px;color:var(--dim)}
button{font:inherit;cursor:pointer;border-radius:5px;border:1px solid var(--dim);background:#2a313b;color:var(--text);padding:3px 10px}
button.danger{background:var(--fail);border-color:var(--fail);color:#fff;font-weight:700}
#attention{display:flex;flex-wrap:wrap;align-items:center;gap:6px 10px;padding:8px 14px;font-size:20px;font-weight:700;border-bottom:3px solid var(--warn);background:#2b2110}
#attention.none{background:#14261b;border-bottom-color:var(--ok);font-weight:600;color:#bfe9cf}
#attention .count{font-size:26px;margin-right:6px}
.group{display:inline-flex;flex-wrap:wrap;align-items:center;gap:4px 6px;padding:2px 8px;border-radius:6px;background:#000a;border:2px solid var(--warn)}
.group.fail{border-color:var(--fail)}.group.stop{border-color:var(--stop)}.group .ic{width:22px;height:22px}
.chip{font-variant-numeric:tabular-nums;padding:0 4px;border-radius:4px;background:#ffffff1a}
.chip.fail{border-color:var(--fail)}.chip.stop{border-color:var(--stop)}.chip .ic{width:22px;height:22px}
#failures{padding:4px 14px;color:var(--dim);font-size:14px;min-height:1.3em}
#wrap{position:relative}
#tiles{display:grid;gap:6px;padding:6px 8px;grid-template-columns:repeat(auto-fill,minmax(230px,1fr))}
.tile{position:relative;background:var(--panel);border-radius:8px;padding:5px 8px 4px 10px;border-left:10px solid var(--idle);overflow:hidden;display:flex;flex-direction:column;gap:2px;min-height:0}
.tile>*{flex:none}
.tile.k-run{border-left-color:var(--run)}.tile.k-ok{border-left-color:var(--ok)}.tile.k-fail{border-left-color:var(--fail);background:#3a1b1e}
.tile.k-remove{border-left-color:var(--warn);background:#33270f}.tile.k-stop{border-left-color:var(--stop);background:#261f3a}.tile.k-idle{border-left-color:var(--idle)}
.tile.k-check{border-left-color:var(--fail);background:#3a1b1e}
.top{display:flex;align-items:center;gap:8px;white-space:nowrap}
.com,.act{font-family:"DejaVu Sans Condensed","DejaVu Sans",system-ui,sans-serif;font-stretch:condensed;font-size:calc(var(--u)*1.9);font-weight:800;line-height:1.02}
.com{font-variant-numeric:tabular-nums}.act{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.top .pct2{margin-left:auto;min-width:0;overflow:hidden;text-overflow:ellipsis;font-size:calc(var(--u)*.9);color:var(--dim);font-variant-numeric:tabular-nums}
#tiles.compact .words,#tiles.compact .fault,#tiles.compact .times,#tiles.compact .counts{display:none}
#tiles.compact .tile{gap:1px;padding:3px 4px 2px 6px;border-left-width:6px}
#tiles.compact .top{gap:3px}#tiles.compact .top .pct2{font-size:calc(var(--u)*.8)}#tiles.compact .id{line-height:1.15}#tiles.compact .bar{height:calc(var(--u)*.6)}
.ic{width:calc(var(--u)*1.8);height:calc(var(--u)*1.8);flex:none}
.k-ok .act{color:#7ee2a8}.k-fail .act,.k-check .act{color:#ff9a9c}.k-remove .act{color:#ffd27a}.k-run .act{color:#9cc3ff}.k-stop .act{color:#cdbcff}.k-idle .act{color:var(--dim)}
.id{font-family:"DejaVu Sans Mono",ui-monospace,monospace;font-size:calc(var(--u)*1.05);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.before{background:var(--warn);color:#000;font-weight:700;border-radius:4px;padding:0 5px;font-size:12px;margin-left:6px;font-family:sans-serif}
.words{font-size:calc(var(--u)*.95);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;color:#d6dce4}
.bar{height:calc(var(--u)*.75);background:#2c333d;border-radius:6px;overflow:hidden;flex:none}.fill{height:100%;width:0;background:var(--run);transition:width .4s}
.k-ok .fill,.k-remove .fill{background:var(--ok)}.k-fail .fill,.k-check .fill{background:var(--fail)}
.times{display:flex;justify-content:space-between;gap:6px;font-size:calc(var(--u)*.85);color:var(--dim);font-variant-numeric:tabular-nums;white-space:nowrap}
.fault{font-size:calc(var(--u)*.85);color:#ffb3b5;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.foot{display:flex;align-items:center;gap:8px;margin-top:auto;font-size:11px;line-height:1.1;color:var(--dim)}
.marks{display:flex;gap:3px}.mark{width:calc(var(--u)*.8);height:calc(var(--u)*.8);flex:none}
.ctl{margin-left:auto;display:flex;gap:4px}.ctl button{font-size:12px;padding:0 8px}
.confirm{position:absolute;inset:0;background:#000d;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:8px;font-weight:700;text-align:center;padding:6px}
#cover{position:absolute;inset:0;background:#0b0d10e0;display:flex;flex-direction:column;align-items:center;justify-content:flex-start;padding-top:12vh;z-index:5;text-align:center}
#cover[hidden]{display:none}#cover .big{font-size:44px;font-weight:800}#cover.ended .big{color:#ff9a9c}#cover.offline .big{color:#ffd27a}
#cover p{font-size:20px;color:var(--dim);max-width:800px}
#below{padding:0 14px 14px}h2{font-size:16px;margin:14px 0 6px}table{border-collapse:collapse;width:100%;font-size:13px}
th,td{text-align:left;padding:3px 8px;border-bottom:1px solid #2c333d}td.mono{font-family:"DejaVu Sans Mono",ui-monospace,monospace}
tr.bad td{color:#ff9a9c}
body.wall #below,body.wall #failures{display:none}body.wall header{padding:4px 12px}
@media (max-width:600px){header h1{font-size:17px}.kv b{font-size:16px}#attention{font-size:17px}}
</style></head><body>
<svg width="0" height="0" style="position:absolute" aria-hidden="true">
<symbol id="i-ok" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#2fb56a"/><path d="M6 12.5l4 4 8-9" stroke="#fff" stroke-width="3" fill="none"/></symbol>
<symbol id="i-fail" viewBox="0 0 24 24"><rect x="1" y="1" width="22" height="22" rx="3" fill="#ef4444"/><path d="M7 7l10 10M17 7L7 17" stroke="#fff" stroke-width="3.2"/></symbol>
<symbol id="i-check" viewBox="0 0 24 24"><path d="M12 1.5L23 22H1z" fill="#ef4444"/><path d="M12 8v7" stroke="#fff" stroke-width="3"/><circle cx="12" cy="18.5" r="1.7" fill="#fff"/></symbol>
<symbol id="i-remove" viewBox="0 0 24 24"><path d="M12 1L23 13H1z" fill="#f5a524"/><rect x="1" y="16" width="22" height="6" fill="#f5a524"/></symbol>
<symbol id="i-run" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#3b82f6"/><path d="M9 6.5l9 5.5-9 5.5z" fill="#fff"/></symbol>
<symbol id="i-wait" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9.5" fill="none" stroke="#9aa4b2" stroke-width="3"/></symbol>
<symbol id="i-idle" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9.5" fill="none" stroke="#9aa4b2" stroke-width="3" stroke-dasharray="4 3"/><path d="M12 7v5l3 3" stroke="#9aa4b2" stroke-width="2.5" fill="none"/></symbol>
<symbol id="i-stop" viewBox="0 0 24 24"><rect x="2" y="2" width="20" height="20" fill="#a78bfa"/><rect x="7" y="7" width="10" height="10" fill="#261f3a"/></symbol>
<symbol id="m-ok" viewBox="0 0 10 10"><circle cx="5" cy="5" r="4.5" fill="#2fb56a"/></symbol>
<symbol id="m-fail" viewBox="0 0 10 10"><path d="M1 1l8 8M9 1L1 9" stroke="#ef4444" stroke-width="2.6"/></symbol>
</svg>
<header><h1 id="title">qxflash</h1>
<span class="kv">Firmware <b id="fw">-</b> <span id="digest"></span></span>
<span class="kv">OK <b id="ok">0</b></span><span class="kv">Failed <b id="failed">0</b></span><span class="kv">Yield <b id="yield">-</b></span>
<span class="kv" title="phones done OK per hour (failed ones are not counted), last 15 minutes">Phones/h <b id="rate">-</b> <span title="whole run">(run <span id="rateRun">-</span>)</span></span>
<span class="kv" id="remainingBox" hidden>Remaining <b id="remaining">-</b> <span id="batch"></span></span>
<span class="kv" id="shiftBox" hidden>Shift <span id="shiftSince"></span> <b id="shiftOk">0</b> OK <b id="shiftFailed">0</b> failed <span id="shiftYield"></span></span>
<span id="clock"></span><button id="wallBtn" title="Fit every port on the screen, for a wall display">Wall</button>
<button id="soundBtn" title="A tone when a port starts to need a person">Sound off</button>
<button id="stopall" class="danger" hidden>Stop all</button><span id="conn">connecting...</span></header>
<div id="attention" class="none" data-count="0"></div>
<div id="failures"></div>
<div id="wrap"><div id="tiles"></div>
<div id="cover" hidden><div class="big" id="coverTitle"></div><p id="coverText"></p></div></div>
<div id="below"><h2>Latest results</h2><table><thead><tr><th>End (<span id="zone">local</span>)</th><th>Port</th><th>IMEI</th><th>Factory / serial</th><th>Result</th><th>Code</th><th>Text</th><th>Duration</th></tr></thead>
<tbody id="results"></tbody></table></div>
<script>
"use strict";
const $=id=>document.getElementById(id);
const MAX_RESULTS=50;const SVG="http://www.w3.org/2000/svg";
let tiles=new Map(),ports=new Map(),control=false,ended=false,sound=false,lastAttention=new Set(),summary=null;
const resultIds=new Set();
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function icon(name,cls){const s=document.createElementNS(SVG,"svg");s.setAttribute("class",cls||"ic");const u=document.createElementNS(SVG,"use");u.setAttribute("href","#"+name);s.append(u);s.dataset.icon=name;return s;}
function setIcon(s,name){if(s.dataset.icon!==name){s.firstChild.setAttribute("href","#"+name);s.dataset.icon=name;}}
function fmtMs(ms){if(ms===null||ms===undefined||ms<0)return "-";const s=Math.round(ms/1000);const h=Math.floor(s/3600),m=Math.floor(s/60)%60;return (h>0?h+":"+String(m).padStart(2,"0"):m)+":"+String(s%60).padStart(2,"0");}
// The token comes in the address's fragment, which the browser never sends: it moves into this tab's
// session storage and out of the address bar and the history.
(function(){const m=location.hash.match(/token=([0-9A-Za-z]+)/);if(m){sessionStorage.setItem("qxToken",m[1]);history.replaceState(null,"",location.pathname+location.search);}
 if(new URLSearchParams(location.search).has("wall"))document.body.classList.add("wall");})();
function token(){let t=sessionStorage.getItem("qxToken");if(!t){t=prompt("Control token (in the address qxflash printed at its start)");if(t)sessionStorage.setItem("qxToken",t.trim());}return sessionStorage.getItem("qxToken");}
async function act(url){const t=token();if(!t)return false;const r=await fetch(url,{method:"POST",headers:{"Authorization":"Bearer "+t}});if(r.status===401){sessionStorage.removeItem("qxToken");alert("Wrong control token");}return r.ok;}
// What the tile says, in one word and one shape: the kind drives colour, icon and action word together.
function kindOf(p){
 if(p.phase==="stopped")return ["k-stop","i-stop",p.action||"STOPPED"];
 if(p.needsPerson){const fail=p.failCode!==0&&p.action!=="REMOVE";return [fail?(p.action==="CHECK CABLE"||p.action==="CHECK PORT"?"k-check":"k-fail"):"k-remove",fail?(p.action==="CHECK CABLE"||p.action==="CHECK PORT"?"i-check":"i-fail"):"i-remove",p.action];}
 if(p.phase==="downloading"||p.phase==="identified")return [p.stopRequested?"k-stop":"k-run",p.stopRequested?"i-stop":"i-run",p.stopRequested?"STOPPING":(p.phase==="identified"?"IDENTIFIED":"FLASHING")];
 if(p.phase==="ended")return ["k-idle","i-stop","ENDED"];
 if(p.phase==="idle")return ["k-idle","i-idle","IDLE"];
 if(p.phase==="remove")return ["k-remove","i-remove","REMOVE"];
 if(p.lastCode===0)return ["k-ok","i-ok","OK"];
 return ["k-idle","i-wait","WAITING"];}
function tile(p){let t=tiles.get(p.port);if(t)return t;
 const root=el("div","tile");root.dataset.port=p.port;
 const top=el("div","top");const ic=icon("i-wait");const com=el("span","com","COM"+p.com);const pct2=el("span","pct2");top.append(ic,com,pct2);const actw=el("div","act");
 const id=el("div","id");const before=el("span","before","flashed before");before.hidden=true;
 const words=el("div","words");const bar=el("div","bar");const fill=el("div","fill");bar.append(fill);
 const times=el("div","times");const pct=el("span","pct");const el1=el("span","elapsed");const left=el("span","left");times.append(pct,el1,left);
 const fault=el("div","fault");const foot=el("div","foot");const marks=el("span","marks");const counts=el("span","counts");const ctl=el("span","ctl");foot.append(marks,counts,ctl);
 root.append(top,actw,id,words,bar,times,fault,foot);
 t={root,ic,actw,id,before,words,fill,pct,pct2,el1,left,fault,marks,counts,ctl,base:null,shown:0,phoneStart:null};tiles.set(p.port,t);
 const all=[...tiles.keys()].sort((a,b)=>a-b);const next=all[all.indexOf(p.port)+1];
 $("tiles").insertBefore(root,next!==undefined?tiles.get(next).root:null);layout();return t;}
function confirmStop(p){const t=tiles.get(p.port);if(t.root.querySelector(".confirm"))return;const c=el("div","confirm");
 c.append(el("div","","Stop COM"+p.com+" after its current phone?"));const row=el("div");const yes=el("button","danger","Stop COM"+p.com);const no=el("button","","Cancel");row.append(yes," ",no);c.append(row);
 yes.onclick=async()=>{c.remove();await act("/api/ports/"+p.port+"/stop");};no.onclick=()=>c.remove();t.root.append(c);}
function showControls(t,p){t.ctl.textContent="";if(!control||ended)return;
 if(p.phase==="stopped"){const b=el("button","","Resume");b.onclick=()=>act("/api/ports/"+p.port+"/resume");t.ctl.append(b);}
 else if(p.phase!=="ended"&&!p.stopRequested){const b=el("button","","Stop");b.onclick=()=>confirmStop(p);t.ctl.append(b);}}
function showPort(p){ports.set(p.port,p);const t=tile(p);const [kind,ic,word]=kindOf(p);
 t.root.className="tile "+kind;t.root.dataset.phase=p.phase;t.root.dataset.action=p.needsPerson?p.action:"";t.root.dataset.needs=p.needsPerson;
 setIcon(t.ic,ic);t.actw.textContent=word;t.actw.title=p.advice||"";
 t.id.textContent=p.imei||p.identity||"";t.id.title=p.factoryInfo||"";t.id.append(t.before);t.before.hidden=!p.flashedBefore;t.root.dataset.flashedBefore=p.flashedBefore;
 t.words.textContent=p.needsPerson&&p.advice?p.advice:p.words;t.words.title=p.state;
 // One bar for the whole phone: it only rises while the phone is on its way.
 if(typeof p.progressRatio==="number"){if(t.phoneStart===null||p.elapsedMs<t.base?.elapsed){t.shown=0;}t.shown=Math.max(t.shown,p.progressRatio);t.phoneStart=1;
  t.base={elapsed:p.elapsedMs,left:p.leftMs,at:performance.now()};}
 else{t.base=null;t.phoneStart=null;t.shown=p.lastCode===0&&(p.phase==="remove"||p.phase==="waiting"||p.phase==="idle")?1:0;}
 t.root.dataset.progress=Math.round(t.shown*1000)/10;t.fill.style.width=(t.shown*100).toFixed(1)+"%";
 t.pct.textContent=typeof p.progressRatio==="number"?Math.floor(t.shown*100)+"%":"";tickTile(t);
 t.fault.textContent=p.failCode?"\u2716 error "+p.failCode+(p.failText?" "+p.failText:"")+(p.needsPerson?"":" \u2014 "+p.failAdvice):"";t.fault.title=p.failAdvice||"";
 t.marks.textContent="";for(const c of p.history){const m=icon(c===0?"m-ok":"m-fail","mark");m.dataset.code=c;const ti=document.createElementNS(SVG,"title");ti.textContent=c===0?"OK":"error "+c;m.append(ti);t.marks.append(m);}
 const done=p.phonesOk+p.phonesFailed;t.counts.textContent=p.phonesOk+" OK \u00b7 "+p.phonesFailed+" failed"+(done?" \u00b7 yield "+Math.round(100*p.phonesOk/done)+"%":"");showControls(t,p);}
function tickTile(t){if(!t.base){t.el1.textContent="";t.left.textContent="";t.pct2.textContent="";return;}const d=performance.now()-t.base.at;
 const left=t.base.left===null?"":"~"+fmtMs(Math.max(0,t.base.left-d))+" left";
 t.el1.textContent=fmtMs(t.base.elapsed+d)+" elapsed";t.left.textContent=left;
 t.pct2.textContent=Math.floor(t.shown*100)+"%"+(t.base.left===null?"":" ~"+fmtMs(Math.max(0,t.base.left-d)));}
function showAttention(){const bar=$("attention");bar.textContent="";const need=[...ports.values()].filter(p=>p.needsPerson).sort((a,b)=>a.port-b.port);
 bar.dataset.count=need.length;bar.className=need.length?"":"none";
 if(!need.length){bar.append(icon("i-ok"),el("span","","No port needs you"));}
 else{bar.append(el("span","count",need.length+(need.length===1?" port needs you":" ports need you")));
  // One group per action word, so a long list still reads as a few things to do.
  const groups=new Map();for(const p of need){const [kind,ic,word]=kindOf(p);if(!groups.has(word))groups.set(word,{kind,ic,ports:[]});groups.get(word).ports.push(p);}
  for(const [word,g] of groups){const box=el("span","group"+(g.kind==="k-stop"?" stop":g.kind==="k-remove"?"":" fail"));box.append(icon(g.ic),el("span","",word));
   for(const p of g.ports){const c=el("span","chip","COM"+p.com);c.dataset.port=p.port;c.dataset.action=p.action;c.title=p.advice||"";box.append(c);}bar.append(box);}}
 const now=new Set(need.map(p=>p.port));if(sound)for(const p of now)if(!lastAttention.has(p)){beep();break;}lastAttention=now;
 document.title=(need.length?"("+need.length+") ":"")+(summary&&summary.station?summary.station+" - ":"")+"qxflash";}
let audio=null;function beep(){try{audio=audio||new AudioContext();const o=audio.createOscillator(),g=audio.createGain();o.frequency.value=880;g.gain.value=.15;o.connect(g).connect(audio.destination);o.start();o.stop(audio.currentTime+.25);}catch(e){}}
function pctText(x){return x===null||x===undefined?"-":(x*100).toFixed(1)+"%";}
function showSummary(s){summary=s;$("title").textContent=s.station?s.station:"qxflash";
 $("fw").textContent=s.container?s.container.name+" ("+s.container.model+" v"+s.container.version+")":s.identifyOnly?"identify only":"-";
 $("digest").textContent=s.container?"sha256 "+s.container.digest.slice(0,12):"";$("digest").title=s.container?s.container.digest:"";
 $("ok").textContent=s.ok+(s.identified?" (+"+s.identified+" identified)":"");$("failed").textContent=s.failed;$("yield").textContent=pctText(s.yield);
 $("rate").textContent=s.recentPerHour>0?s.recentPerHour.toFixed(0):"-";$("rateRun").textContent=s.phonesPerHour>0?s.phonesPerHour.toFixed(0):"-";
 if(s.remaining!==null){$("remainingBox").hidden=false;$("remaining").textContent=s.remaining;$("batch").textContent=s.batchLeftMs!==null&&s.remaining>0?"(batch ~"+fmtMs(s.batchLeftMs)+" left)":"";}
 if(s.shift){$("shiftBox").hidden=false;$("shiftSince").textContent="since "+new Date(s.shift.since).toLocaleTimeString([],{hour:"2-digit",minute:"2-digit"});$("shiftOk").textContent=s.shift.ok;$("shiftFailed").textContent=s.shift.failed;$("shiftYield").textContent=s.shift.yield!==null?"("+pctText(s.shift.yield)+")":"";}
 $("failures").textContent=s.failures.length?"Failures by code: "+s.failures.map(f=>f.code+(f.text?" "+f.text:"")+" \u00d7"+f.count).join(" \u00b7 "):"";
 if(s.control!==control){control=s.control;$("stopall").hidden=!control;for(const p of ports.values())showControls(tiles.get(p.port),p);}
 showAttention();}
function resultRow(r){const tr=el("tr",r.ok?"":"bad");const end=new Date(r.end);
 const cells=[end.toLocaleString([],{month:"2-digit",day:"2-digit",hour:"2-digit",minute:"2-digit",second:"2-digit"}),"COM"+r.com,r.imei,r.factoryInfo,r.result,r.ok?"":r.code+(r.codeText?" "+r.codeText:""),r.text,(r.durationMs/1000).toFixed(1)+" s"];
 cells.forEach((c,i)=>tr.append(el("td",i===2?"mono":"",c)));return tr;}
// A result can come twice (in the snapshot and as its own event when the page loads while phones finish).
function addResult(r,top){if(resultIds.has(r.id))return;resultIds.add(r.id);const body=$("results");const tr=resultRow(r);tr.dataset.id=r.id;
 if(top)body.insertBefore(tr,body.firstChild);else body.append(tr);while(body.rows.length>MAX_RESULTS){resultIds.delete(body.rows[body.rows.length-1].dataset.id);body.deleteRow(-1);}}
function cover(state,title,text){const c=$("cover");if(!state){c.hidden=true;c.className="";c.dataset.state="";return;}c.hidden=false;c.className=state;c.dataset.state=state;$("coverTitle").textContent=title;$("coverText").textContent=text;}
// Tiles share the screen below the header: as many columns as keep them readable, sized so that every
// port fits without scrolling where the screen allows.
function layout(){const box=$("tiles");const n=tiles.size;if(!n)return;const W=box.clientWidth-16,top=box.getBoundingClientRect().top+window.scrollY;
 const H=window.innerHeight-top-8,gap=6,minW=document.body.classList.contains("wall")?150:180,minH=88;let best=null;
 for(let cols=1;cols<=n;cols++){const rows=Math.ceil(n/cols);const tw=(W-(cols-1)*gap)/cols,th=(H-(rows-1)*gap)/rows;if(tw<minW)break;if(th<minH)continue;
  const score=Math.min(tw/2.3,th);if(!best||score>best.score)best={cols,rows,tw,th,score};}
 // A tile shows every line where its height allows (about 10 units), else the compact set: COM number,
 // action word, IMEI, bar and history (about 6.3 units).
 if(best){box.style.gridTemplateColumns="repeat("+best.cols+",1fr)";box.style.gridAutoRows=Math.floor(best.th)+"px";
  const full=Math.min(24,(best.th-12)/10.2,best.tw/13);const compact=full<15;
  const u=compact?Math.min(24,(best.th-10)/6.3,(best.tw-16)/14.6):full;box.classList.toggle("compact",compact);box.style.setProperty("--u",u+"px");}
 else{box.style.gridTemplateColumns="";box.style.gridAutoRows="";box.classList.remove("compact");box.style.setProperty("--u",W<500?"14px":"16px");}}
window.addEventListener("resize",layout);
$("wallBtn").onclick=()=>{document.body.classList.toggle("wall");layout();};
$("soundBtn").onclick=()=>{sound=!sound;$("soundBtn").textContent=sound?"Sound on":"Sound off";if(sound)beep();};
$("stopall").onclick=()=>{if(confirm("Stop every port after its current phone?"))act("/api/stop");};
function clock(){const now=new Date();$("clock").textContent=now.toLocaleTimeString([],{timeZoneName:"short"});}
$("zone").textContent=Intl.DateTimeFormat().resolvedOptions().timeZone||"local";
setInterval(()=>{clock();for(const t of tiles.values())tickTile(t);},1000);clock();
function reset(){tiles=new Map();ports=new Map();$("tiles").textContent="";$("results").textContent="";resultIds.clear();}
function connect(){const es=new EventSource("/events");
 // Every snapshot replaces the whole page: after a reconnect nothing of an earlier run stays.
 es.addEventListener("snapshot",e=>{const d=JSON.parse(e.data);ended=false;reset();d.ports.forEach(showPort);showSummary(d.summary);d.results.forEach(r=>addResult(r,false));
  cover(null);$("conn").textContent="live";$("stopall").hidden=!control;layout();});
 es.addEventListener("port",e=>{showPort(JSON.parse(e.data));showAttention();});es.addEventListener("summary",e=>showSummary(JSON.parse(e.data)));
 es.addEventListener("result",e=>addResult(JSON.parse(e.data),true));
 es.addEventListener("ended",()=>{ended=true;cover("ended","Station ended","qxflash has stopped: these tiles show its last state. Start the station again; this page picks it up by itself.");
  $("conn").textContent="ended";$("stopall").hidden=true;for(const p of ports.values())showControls(tiles.get(p.port),p);
  const bar=$("attention");bar.textContent="";bar.className="";bar.dataset.count=0;bar.append(icon("i-stop"),el("span","","Station ended: no port is running"));});
 es.onerror=()=>{if(!ended)cover("offline","Station offline","No answer from qxflash since "+new Date().toLocaleTimeString()+"; retrying. The tiles show the last state seen.");$("conn").textContent=ended?"ended":"offline";};}
connect();
</script></body></html>
)QXPAGE";
  return kPage;
}

}  // namespace qxhost
