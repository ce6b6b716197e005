// The dashboard page: markup, style and script in one document, so it works on a line without internet.
// Every text from the station is set with textContent: identity and error texts come from phones.
#include <string>

#include "host/http_server.h"

namespace qxhost {

const std::string& DashboardPage() {
  static const std::string kPage = R"QXPAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>qxflash station</title>
<style>
:root{--bg:#14171c;--panel:#1e232b;--text:#e8ecf1;--dim:#8d97a5;--ok:#2fb56a;--fail:#e5484d;--run:#3b82f6;--warn:#f0a020}
*{box-sizing:border-box}body{margin:0;background:var(--bg);color:var(--text);font:15px/1.35 system-ui,sans-serif}
header{display:flex;flex-wrap:wrap;gap:8px 28px;align-items:baseline;padding:12px 18px;background:var(--panel);border-bottom:1px solid #2c333d}
header h1{font-size:20px;margin:0 12px 0 0}.kv{color:var(--dim)}.kv b{color:var(--text);font-size:19px}
#conn{margin-left:auto;font-size:13px}#conn.down{color:var(--fail)}
#stopall{background:var(--fail);color:#fff;border:0;border-radius:4px;padding:6px 12px;font-weight:600;cursor:pointer}
main{padding:14px 18px}#tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(250px,1fr));gap:12px}
.tile{background:var(--panel);border-radius:8px;padding:10px 12px;border-left:8px solid #3a4250;min-height:150px}
.tile.downloading,.tile.identified{border-left-color:var(--run)}.tile.ok{border-left-color:var(--ok)}
.tile.failed{border-left-color:var(--fail);background:#3a1d20}.tile.ended{opacity:.75}
.com{font-size:22px;font-weight:700}.phase{float:right;font-size:12px;text-transform:uppercase;color:var(--dim);margin-top:6px}
.id{font-family:ui-monospace,monospace;font-size:15px;margin:4px 0;min-height:1.3em;word-break:break-all}
.state{min-height:1.3em;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.bar{height:14px;background:#2c333d;border-radius:7px;overflow:hidden;margin:6px 0}.fill{height:100%;width:0;background:var(--run);transition:width .3s}
.ok .fill{background:var(--ok)}.failed .fill{background:var(--fail)}
.row{display:flex;justify-content:space-between;color:var(--dim);font-size:13px}
.last{margin-top:6px;font-weight:600;min-height:1.3em;word-break:break-word}.last.bad{color:#ff8a8d}.last.good{color:#7ee2a8}
.before{display:none;background:var(--warn);color:#000;font-weight:700;border-radius:4px;padding:1px 6px;font-size:12px}
.before.on{display:inline-block}.stop{float:right;background:none;border:1px solid var(--dim);color:var(--dim);border-radius:4px;font-size:12px;cursor:pointer}
h2{font-size:16px;margin:20px 0 6px}table{border-collapse:collapse;width:100%;font-size:13px}
th,td{text-align:left;padding:3px 8px;border-bottom:1px solid #2c333d}td.mono{font-family:ui-monospace,monospace}
tr.bad td{color:#ff8a8d}
</style></head><body>
<header><h1 id="title">qxflash</h1>
<span class="kv">Firmware <b id="fw">-</b></span>
<span class="kv">OK <b id="ok">0</b></span><span class="kv">Failed <b id="failed">0</b></span>
<span class="kv">Phones/hour <b id="rate">-</b></span><span class="kv" id="remainingBox" hidden>Remaining <b id="remaining">-</b></span>
<button id="stopall" hidden>Stop all</button><span id="conn">connecting...</span></header>
<main><div id="tiles"></div>
<h2>Latest results</h2><table><thead><tr><th>End (UTC)</th><th>Port</th><th>IMEI</th><th>Factory</th><th>Result</th><th>Text</th><th>Duration</th></tr></thead>
<tbody id="results"></tbody></table></main>
<script>
"use strict";
const $=id=>document.getElementById(id);const tiles=new Map();let control=false;const MAX_RESULTS=50;
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function fmtMs(ms){const s=Math.floor(ms/1000);const m=Math.floor(s/60);return m>0?m+"m "+String(s%60).padStart(2,"0")+"s":s+"s";}
function token(){let t=sessionStorage.getItem("qxToken");if(!t){t=prompt("Control token (printed by qxflash at start)");if(t)sessionStorage.setItem("qxToken",t.trim());}return sessionStorage.getItem("qxToken");}
async function act(url){const t=token();if(!t)return;const r=await fetch(url,{method:"POST",headers:{"Authorization":"Bearer "+t}});if(r.status===401){sessionStorage.removeItem("qxToken");alert("Wrong control token");}}
function tile(p){let t=tiles.get(p.port);if(t)return t;
 const root=el("div","tile");root.dataset.port=p.port;const head=el("div");const com=el("span","com","COM"+p.com);const phase=el("span","phase");
 head.append(com,phase);const before=el("span","before","flashed before");const id=el("div","id");const state=el("div","state");
 const bar=el("div","bar");const fill=el("div","fill");bar.append(fill);const row=el("div","row");const pct=el("span","pct");const time=el("span","time");row.append(pct,time);
 const last=el("div","last");const counts=el("div","row");root.append(head,before,id,state,bar,row,last,counts);
 if(control){const b=el("button","stop","stop");b.onclick=()=>act("/api/ports/"+p.port+"/stop");head.append(b);}
 t={root,phase,before,id,state,fill,pct,time,last,counts,stepMs:0,at:0};tiles.set(p.port,t);
 const all=[...tiles.keys()].sort((a,b)=>a-b);const i=all.indexOf(p.port);const next=all[i+1];
 $("tiles").insertBefore(root,next!==undefined?tiles.get(next).root:null);return t;}
function showPort(p){const t=tile(p);t.phase.textContent=p.phase+(p.stopRequested?" (stopping)":"");
 t.id.textContent=p.imei||p.identity||"";t.id.title=p.factoryInfo||"";t.state.textContent=p.state;t.state.title=p.state;
 const prog=p.progress>=0?p.progress:(p.phase==="waiting"||p.phase==="ended")&&p.lastOk?100:0;t.fill.style.width=prog+"%";t.pct.textContent=p.progress<0?"":prog+"%";t.root.dataset.progress=p.progress;
 t.stepMs=p.stepMs;t.at=performance.now();t.time.textContent=fmtMs(p.stepMs);
 const waiting=p.phase==="waiting"||p.phase==="ended";const failedLast=p.lastResult!==""&&!p.lastOk;
 t.root.className="tile "+p.phase+(waiting&&p.lastResult!==""?(failedLast?" failed":" ok"):"");
 t.last.textContent=p.lastResult===""?"":"Last: "+p.lastResult;t.last.className="last"+(p.lastResult===""?"":failedLast?" bad":" good");
 t.counts.textContent=p.phonesOk+" OK \u00b7 "+p.phonesFailed+" failed";t.before.className="before"+(p.flashedBefore?" on":"");t.root.dataset.flashedBefore=p.flashedBefore;}
function showSummary(s){$("title").textContent=s.title||"qxflash";document.title=(s.station?s.station+" - ":"")+"qxflash";
 $("fw").textContent=s.container?s.container.name+" ("+s.container.model+", version "+s.container.version+")":s.identifyOnly?"identify only":"-";
 $("ok").textContent=s.ok+(s.identified?" (+"+s.identified+" identified)":"");$("failed").textContent=s.failed;
 $("rate").textContent=s.phonesPerHour>0?s.phonesPerHour.toFixed(1):"-";
 if(s.remaining!==null){$("remainingBox").hidden=false;$("remaining").textContent=s.remaining;}
 if(s.control!==control){control=s.control;$("stopall").hidden=!control;}}
function resultRow(r){const tr=el("tr",r.ok?"":"bad");const cells=[r.end.replace("T"," ").replace(/\.\d+Z$|Z$/,""),"COM"+r.com,r.imei,r.factoryInfo,r.result,r.text,(r.durationMs/1000).toFixed(1)+" s"];
 cells.forEach((c,i)=>tr.append(el("td",i===2?"mono":"",c)));return tr;}
function addResult(r,top){const body=$("results");const tr=resultRow(r);if(top)body.insertBefore(tr,body.firstChild);else body.append(tr);while(body.rows.length>MAX_RESULTS)body.deleteRow(-1);}
$("stopall").onclick=()=>{if(confirm("Stop every port after its current phone?"))act("/api/stop");};
setInterval(()=>{const now=performance.now();for(const t of tiles.values())t.time.textContent=fmtMs(t.stepMs+(now-t.at));},1000);
function connect(){const es=new EventSource("/events");
 es.addEventListener("snapshot",e=>{const d=JSON.parse(e.data);showSummary(d.summary);d.ports.forEach(showPort);const body=$("results");while(body.firstChild)body.removeChild(body.firstChild);d.results.forEach(r=>addResult(r,false));$("conn").textContent="live";$("conn").className="";});
 es.addEventListener("port",e=>showPort(JSON.parse(e.data)));es.addEventListener("summary",e=>showSummary(JSON.parse(e.data)));
 es.addEventListener("result",e=>addResult(JSON.parse(e.data),true));
 es.onerror=()=>{$("conn").textContent="disconnected, retrying...";$("conn").className="down";};}
connect();
</script></body></html>
)QXPAGE";
  return kPage;
}

}  // namespace qxhost
