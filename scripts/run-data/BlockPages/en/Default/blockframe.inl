$*KX_BLOCKFRAME-BEGIN*$
<p>If you believe this site is blocked by mistake, ask your network administrator.</p>
<form><input type="button" value="Go back" onclick="history.back()"></form>
$*KX_BLOCKFRAME-END*$
$*KX_PASSWORDOVERRIDE-BEGIN*$
<form method="post" action="/cgi-bin/password_overrider.cgi" onsubmit="var p = this.querySelector('.kx-pw'); this.elements['kx-password'].value = 'Basic-' + btoa(unescape(encodeURIComponent(p.value))); p.value = '';">
<input type="hidden" name="kx-session" value="$*KX_SESSIONID*$">
<input type="hidden" name="kx-password" value="">
<label>Password <input type="password" class="kx-pw" autocomplete="off"></label>
<input type="submit" value="Override">
</form>
$*KX_PASSWORDOVERRIDE-END*$
$*KX_USERACCOUNTOVERRIDE-BEGIN*$
<form method="post" action="/cgi-bin/useraccount_overrider.cgi" onsubmit="var u = this.querySelector('.kx-user'), p = this.querySelector('.kx-pw'); this.elements['kx-credentials'].value = 'Basic-' + btoa(unescape(encodeURIComponent(u.value + ':' + p.value))); p.value = '';">
<p>Log on with another account to use its policy for $*KX_USERACCOUNTOVERRIDE-TIME*$ minutes.</p>
<input type="hidden" name="kx-session" value="$*KX_SESSIONID*$">
<input type="hidden" name="kx-credentials" value="">
<label>User name <input type="text" class="kx-user" autocomplete="off"></label>
<label>Password <input type="password" class="kx-pw" autocomplete="off"></label>
<input type="submit" value="Log on">
</form>
$*KX_USERACCOUNTOVERRIDE-END*$
